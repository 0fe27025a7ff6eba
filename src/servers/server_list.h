#pragma once
// The user's tool servers as the rest of the program asks about them: finding one by name and the
// fingerprint of its launch settings, under which the user's "always" answers for its tools are kept.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvella::hub {

// Name/value pairs in the order their file gives them (environment variables, HTTP headers).
using NamePairs = std::vector<std::pair<std::string, std::string>>;

// One tool server that the user set up in another app. Its texts are data only: nothing runs them here,
// and header values (which may hold tokens) never go into a log or a failure text.
struct ToolServer {
  std::string name;  // as its app names it
  // "stdio" and "http" are usable; "old" (SSE, or neither program nor address), "cloud" (a Claude
  // account's connector), "app" and "sign-in" (Codex's own) are listed with a note only.
  std::string kind;
  std::string command;  // kind "stdio"
  std::vector<std::string> args;
  std::string url;  // kind "http"
  NamePairs env;
  NamePairs headers;
  std::string from;              // where it was found, as the user is shown it
  std::string why;               // why it cannot be used here; empty for a usable one
  std::vector<std::string> who;  // the apps that can use one that cannot be used here
};

// Only these can be switched, offered to the agents and connected.
bool is_usable(const ToolServer& server);

// The first server whose name equals `name` (trimmed of white space) without regard to ASCII letter case.
std::optional<ToolServer> find_tool_server(const std::vector<ToolServer>& servers, std::string_view name);

// 16 lower-case hex digits: the first 8 bytes of the SHA-256 of the compact JSON [kind, command, args, url].
// The name, environment and headers are not part of it.
std::string tool_server_fingerprint(const ToolServer& server);

}  // namespace corvella::hub
