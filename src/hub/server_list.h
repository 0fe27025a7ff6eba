#pragma once
// The user's tool servers as the rest of the program asks about them: finding one by name and the
// fingerprint of its launch settings, under which the user's "always" answers for its tools are kept.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvella::hub {

struct ToolServer {
  std::string name;
  std::string kind;  // "stdio" or "http"
  std::string command;
  std::vector<std::string> args;
  std::string url;
};

// The first server whose name equals `name` (trimmed of white space) without regard to ASCII letter case.
std::optional<ToolServer> find_tool_server(const std::vector<ToolServer>& servers, std::string_view name);

// 16 lower-case hex digits: the first 8 bytes of the SHA-256 of the compact JSON [kind, command, args, url].
// The name, environment and headers are not part of it.
std::string tool_server_fingerprint(const ToolServer& server);

}  // namespace corvella::hub
