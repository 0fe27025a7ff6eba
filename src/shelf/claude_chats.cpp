#include "shelf/claude_chats.h"

#include <algorithm>

#include "shelf/mac_cache.h"
#include "shelf/sessions.h"
#include "shelf/sidebar.h"

namespace corvella::shelf {

namespace {

// The configuration is the app's own file and may hold anything; a file that does not read or parse
// only takes away the arrangement.
json::value read_config(const std::filesystem::path& path) {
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

Result<json::value> list_claude_app_chats(const std::filesystem::path& data_folder) {
  auto folder = find_desktop_data_folder();
  auto macs = cached_mac_groups(data_folder);
  const bool macs_listed = std::any_of(macs.begin(), macs.end(), [](const MacGroups& m) { return !m.groups.empty(); });
  if (!folder && !macs_listed) return fail(folder.error());
  json::array groups;
  if (folder) {
    json::value prefs = sidebar_prefs(read_config(*folder / "claude_desktop_config.json"));
    groups = sidebar_groups(prefs, read_sessions(scan_session_files(*folder)));
  }
  json::object list;
  list["groups"] = merge_mac_groups(std::move(groups), macs);
  return json::value(std::move(list));
}

}  // namespace corvella::shelf
