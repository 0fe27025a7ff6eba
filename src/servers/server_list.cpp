/*
 * Looks a server up by name and derives the fingerprint of its launch settings. These functions
 * touch no shared state and take no lock, so the caller must keep the list steady while a lookup
 * runs.
 */
#include "servers/server_list.h"

#include "util/json.h"
#include "util/text.h"

namespace corvella::hub {

namespace {

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

bool is_usable(const ToolServer& server) { return server.kind == "stdio" || server.kind == "http"; }

// The result is a copy and outlives changes to the list. Only the asked name is trimmed: " GitHub
// " finds a server stored as "github".
std::optional<ToolServer> find_tool_server(const std::vector<ToolServer>& servers, std::string_view name) {
  name = trim(name);
  for (const auto& s : servers)
    if (same_ignoring_ascii_case(s.name, name)) return s;
  return std::nullopt;
}

std::string tool_server_fingerprint(const ToolServer& server) {
  json::array args;
  for (const auto& a : server.args) args.emplace_back(a);
  // Order and shape of this array are hashed too, so altering either changes every fingerprint and
  // orphans the answers kept under the old ones.
  json::array launch{json::value(server.kind), json::value(server.command), std::move(args), json::value(server.url)};
  return sha256_hex(to_json(launch)).substr(0, 16);
}

}  // namespace corvella::hub
