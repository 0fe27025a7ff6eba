#pragma once
// Codex's tool servers from its settings file, config.toml. The reader knows only the small part of TOML
// that Codex writes for them: one "[mcp_servers.NAME]" table per server with optional sub-tables such as
// "[mcp_servers.NAME.env]", and key lines whose values are a quoted text, a one-line list of quoted texts
// or anything else kept as plain text. Its quirks are kept on purpose, so the list is the same whatever
// else the file holds: multi-line values and inline tables are not understood (an inline "env = {...}"
// stays plain text), and a header with a comment behind it is read as a key line, so the lines below it
// stay in the table before. It never fails: what it does not understand it skips.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "servers/server_list.h"

namespace corvella::hub {

// A value of a key line: a text or a list of texts.
struct CodexLeaf {
  bool is_list = false;
  std::string text;
  std::vector<std::string> list;
};

// A member of a server's table: a key line's value, or a sub-table of key lines in their order.
struct CodexValue {
  enum class Is { text, list, table } is = Is::text;
  std::string text;
  std::vector<std::string> list;
  std::vector<std::pair<std::string, CodexLeaf>> table;
};

struct CodexServer {
  std::string name;
  std::vector<std::pair<std::string, CodexValue>> members;  // a repeated key keeps its place, the later value
};

// The servers in the order their names first appear in a header; a name's later tables add to it.
std::vector<CodexServer> parse_codex_servers(std::string_view text);

// One record per server that gives a program or an address, from "ChatGPT (Codex)", in the servers'
// order. Reads `codex_folder`/config.toml; a missing, unreadable or non-UTF-8 file gives none.
std::vector<ToolServer> codex_tool_servers(const std::filesystem::path& codex_folder);
// The same from the file's text.
std::vector<ToolServer> codex_tool_servers_of(std::string_view text);

}  // namespace corvella::hub
