#include "shelf/claude_chats.h"

#include "shelf/sessions.h"
#include "shelf/sidebar.h"

namespace corvella::shelf {

namespace {

// The configuration is the app's own file and may hold anything; a file that does not read or parse
// only takes away the arrangement.
json::value read_json_file(const std::filesystem::path& path) {
  auto bytes = read_app_file(path);
  if (!bytes) return nullptr;
  auto v = parse_json(*bytes);
  return v ? std::move(*v) : json::value(nullptr);
}

}  // namespace

json::value sidebar_prefs(const json::value& config) {
  const json::value* prefs = member(config, "preferences");
  const json::value* epitaxy = prefs ? member(*prefs, "epitaxyPrefs") : nullptr;
  return epitaxy ? *epitaxy : json::value(nullptr);
}

Result<json::value> list_claude_app_chats() {
  auto folder = find_desktop_data_folder();
  if (!folder) return fail(folder.error());
  json::value prefs = sidebar_prefs(read_json_file(*folder / "claude_desktop_config.json"));
  auto sessions = read_sessions(scan_session_files(*folder));
  json::object list;
  list["groups"] = sidebar_groups(prefs, sessions);
  return json::value(std::move(list));
}

}  // namespace corvella::shelf
