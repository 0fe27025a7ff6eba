#include "servers/codex_toml.h"

#include <algorithm>
#include <optional>

#include "servers/tool_servers.h"
#include "util/control_chars.h"
#include "util/text.h"

namespace corvella::hub {

namespace {

constexpr std::string_view codex_from = "ChatGPT (Codex)";

std::string_view strip_all(std::string_view s, char quote) {
  while (!s.empty() && s.front() == quote) s.remove_prefix(1);
  while (!s.empty() && s.back() == quote) s.remove_suffix(1);
  return s;
}

// A header's part or a key: trimmed, then without its double quotes, then without its single quotes.
std::string_view bare_name(std::string_view s) { return strip_all(strip_all(trim_white_space(s), '"'), '\''); }

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Only the two escapes Codex writes into paths and arguments: a doubled backslash, then \".
std::string decode_double_quoted(std::string_view inner) {
  std::string out(inner);
  if (out.find('\\') == std::string::npos) return out;
  replace_all(out, "\\\\", "\\");
  replace_all(out, "\\\"", "\"");
  return out;
}

// Position just past the closing double quote of a piece that opens at `at`, skipping backslash pairs;
// npos when it is not closed.
std::size_t end_of_double_quoted(std::string_view s, std::size_t at) {
  for (std::size_t i = at + 1; i < s.size(); ++i) {
    if (s[i] == '"') return i + 1;
    if (s[i] == '\\') {
      if (i + 1 >= s.size()) return std::string_view::npos;
      ++i;
    }
  }
  return std::string_view::npos;
}

// The parts of a header between its brackets: a double-quoted piece, a single-quoted piece, or a run of
// anything but dots (so a quoted name may hold dots).
std::vector<std::string_view> header_parts(std::string_view inner) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < inner.size()) {
    char c = inner[i];
    if (c == '"' || c == '\'') {
      std::size_t close = inner.find(c, i + 1);
      if (close != std::string_view::npos) {
        parts.push_back(inner.substr(i, close + 1 - i));
        i = close + 1;
        continue;
      }
    }
    if (c == '.') {
      ++i;
      continue;
    }
    std::size_t dot = std::min(inner.find('.', i), inner.size());
    parts.push_back(inner.substr(i, dot - i));
    i = dot;
  }
  return parts;
}

// The quoted texts inside a one-line list; whatever stands between them is ignored.
std::vector<std::string> list_items(std::string_view value) {
  std::vector<std::string> items;
  std::size_t i = 0;
  while (i < value.size()) {
    if (value[i] == '"') {
      if (std::size_t end = end_of_double_quoted(value, i); end != std::string_view::npos) {
        items.push_back(decode_double_quoted(value.substr(i + 1, end - i - 2)));
        i = end;
        continue;
      }
    } else if (value[i] == '\'') {
      if (std::size_t close = value.find('\'', i + 1); close != std::string_view::npos) {
        items.emplace_back(value.substr(i + 1, close - i - 1));
        i = close + 1;
        continue;
      }
    }
    ++i;
  }
  return items;
}

CodexLeaf read_value(std::string_view v) {
  CodexLeaf leaf;
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    leaf.text = decode_double_quoted(v.substr(1, v.size() - 2));
  } else if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    leaf.text = std::string(v.substr(1, v.size() - 2));
  } else if (!v.empty() && v.front() == '[' && v.back() == ']') {
    leaf.is_list = true;
    leaf.list = list_items(v);
  } else {
    leaf.text = std::string(v);  // numbers, booleans, inline tables and trailing comments alike
  }
  return leaf;
}

template <class Value>
Value& member_of(std::vector<std::pair<std::string, Value>>& table, std::string_view key) {
  for (auto& [name, value] : table)
    if (name == key) return value;
  return table.emplace_back(std::string(key), Value{}).second;
}

CodexValue as_member(CodexLeaf leaf) {
  CodexValue v;
  v.is = leaf.is_list ? CodexValue::Is::list : CodexValue::Is::text;
  v.text = std::move(leaf.text);
  v.list = std::move(leaf.list);
  return v;
}

const CodexValue* find_member(const CodexServer& server, std::string_view key) {
  for (const auto& [name, value] : server.members)
    if (name == key) return &value;
  return nullptr;
}

std::string_view text_of(const CodexValue* v) {
  return v && v->is == CodexValue::Is::text ? std::string_view(v->text) : std::string_view();
}

const std::vector<std::pair<std::string, CodexLeaf>>* table_of(const CodexValue* v) {
  return v && v->is == CodexValue::Is::table ? &v->table : nullptr;
}

// The sub-table's text members with their values expanded.
NamePairs expanded_pairs(const CodexValue* v) {
  NamePairs pairs;
  if (const auto* table = table_of(v))
    for (const auto& [name, leaf] : *table)
      if (!leaf.is_list) pairs.emplace_back(name, expand_variables(leaf.text, {}));
  return pairs;
}

std::string environment_or_empty(std::string_view name) {
  if (name.empty()) return {};
  return environment_text(std::string(name)).value_or(std::string());
}

std::optional<ToolServer> record_of(const CodexServer& server) {
  ToolServer out;
  out.name = without_control_chars(server.name);
  out.from = std::string(codex_from);
  if (std::string_view command = text_of(find_member(server, "command")); !command.empty()) {
    out.command = expand_variables(command, {});
    if (const CodexValue* args = find_member(server, "args"); args && args->is == CodexValue::Is::list)
      out.args = args->list;
    out.env = expanded_pairs(find_member(server, "env"));
    if (out.command.find("OpenAI.Codex") != std::string::npos || out.command.find("Codex.app") != std::string::npos) {
      out.kind = "app";
      out.who = {"codex"};
      out.why = "Part of the Codex app itself (its browser and computer control), so it only works inside that app.";
    } else {
      out.kind = "stdio";
    }
    return out;
  }
  std::string_view url = text_of(find_member(server, "url"));
  if (url.empty()) return std::nullopt;
  out.url = std::string(url);
  out.headers = expanded_pairs(find_member(server, "http_headers"));
  if (const auto* from_env = table_of(find_member(server, "env_http_headers")))
    for (const auto& [header, leaf] : *from_env)
      out.headers.emplace_back(header, leaf.is_list ? std::string() : environment_or_empty(leaf.text));
  if (std::string_view token = text_of(find_member(server, "bearer_token_env_var")); !token.empty())
    out.headers.emplace_back("Authorization", "Bearer " + environment_or_empty(token));
  if (!out.headers.empty()) {
    out.kind = "http";
  } else {
    out.kind = "sign-in";
    out.who = {"codex"};
    out.why = "Codex signs in to this one itself and keeps the sign-in, so only the Codex app can use it.";
  }
  return out;
}

}  // namespace

std::vector<CodexServer> parse_codex_servers(std::string_view text) {
  std::vector<CodexServer> servers;
  constexpr std::size_t none = std::string_view::npos;
  std::size_t current = none;
  std::optional<std::string> sub_table;
  while (!text.empty()) {
    std::size_t cut = text.find('\n');
    std::string_view line = trim_white_space(text.substr(0, cut));
    text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    if (line.empty() || line.front() == '#') continue;

    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      auto parts = header_parts(line.substr(1, line.size() - 2));
      current = none;
      sub_table.reset();
      if (parts.size() < 2 || bare_name(parts[0]) != "mcp_servers") continue;
      std::string_view name = bare_name(parts[1]);
      auto found = std::find_if(servers.begin(), servers.end(), [&](const CodexServer& s) { return s.name == name; });
      if (found == servers.end()) found = servers.insert(servers.end(), CodexServer{std::string(name), {}});
      current = static_cast<std::size_t>(found - servers.begin());
      if (parts.size() >= 3) sub_table = std::string(bare_name(parts[2]));
      continue;
    }

    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || current == none) continue;
    std::string_view key = bare_name(line.substr(0, equals));
    CodexLeaf value = read_value(trim_white_space(line.substr(equals + 1)));
    auto& members = servers[current].members;
    if (!sub_table) {
      member_of(members, key) = as_member(std::move(value));
      continue;
    }
    // A member that held a plain value becomes the sub-table its header names.
    CodexValue& table = member_of(members, *sub_table);
    if (table.is != CodexValue::Is::table) table = CodexValue{.is = CodexValue::Is::table};
    member_of(table.table, key) = std::move(value);
  }
  return servers;
}

std::vector<ToolServer> codex_tool_servers_of(std::string_view text) {
  std::vector<ToolServer> out;
  if (!is_valid_utf8(text)) return out;
  for (const auto& server : parse_codex_servers(text))
    if (auto record = record_of(server)) out.push_back(std::move(*record));
  return out;
}

std::vector<ToolServer> codex_tool_servers(const std::filesystem::path& codex_folder) {
  if (codex_folder.empty()) return {};
  auto text = read_settings_file(codex_folder / "config.toml");
  if (!text) return {};
  return codex_tool_servers_of(*text);
}

}  // namespace corvella::hub
