#include "shelf/mac_cache.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "shelf/claude_chats.h"
#include "shelf/mac_run.h"
#include "shelf/macs.h"
#include "shelf/sessions.h"
#include "shelf/sidebar.h"
#include "util/folder.h"
#include "util/safe.h"
#include "util/text.h"

namespace corvella::shelf {

namespace fs = std::filesystem;

const std::string_view mac_listing_script = R"script(D="$HOME/Library/Application Support/Claude"
command -v jq >/dev/null || { echo "jq is missing" >&2; exit 3; }
jq -c '.preferences.epitaxyPrefs // {} | {"dframe-group-scopes","dframe-code-sections","starred-local-code-sessions"}' "$D/claude_desktop_config.json" 2>/dev/null || echo '{}'
for f in "$D"/claude-code-sessions/*/*/local_*.json; do
  [ -f "$f" ] || continue
  o=$(dirname "$f"); s="$(basename "$(dirname "$o")")/$(basename "$o")"
  jq -c --arg s "$s" '{scope:$s,chat:{sessionId,cliSessionId,title,cwd,lastActivityAt,isArchived,isStarred,scheduledTaskId,model,effort}}' "$f" 2>/dev/null
done
exit 0
)script";

namespace {

struct MacCacheEntry {
  std::string host, name;
  json::array groups;
  bool online = false;  // the last asking in this run succeeded
  std::optional<std::chrono::steady_clock::time_point> asked_at;
};

struct MacCache {
  std::mutex lock;
  bool loaded = false;  // the file is read once per run, even when it gave nothing
  std::vector<MacCacheEntry> entries;
};

MacCache& mac_cache() {
  static MacCache cache;
  return cache;
}

constexpr auto fresh_for = std::chrono::seconds(120);

// The cache holds a few lines per chat; a file past this is not ours to parse.
constexpr std::uintmax_t largest_cache_file = 32'000'000;

json::value copied(const json::value& v, std::string_view key) {
  const json::value* m = member(v, key);
  return m ? *m : json::value(nullptr);
}

void load_file(MacCache& cache, const fs::path& data_folder) {
  cache.loaded = true;
  auto file = read_json_file(data_folder / mac_cache_file);
  if (!file || !file->is_object()) return;
  for (const auto& [key, value] : file->get_object()) {
    MacCacheEntry e;
    e.host = std::string(key);
    e.name = std::string(text_member(value, "name").value_or("Mac"));
    if (const json::value* g = member(value, "groups"); g && g->is_array()) e.groups = g->get_array();
    cache.entries.push_back(std::move(e));
  }
}

MacCacheEntry* entry_of(MacCache& cache, std::string_view host) {
  for (auto& e : cache.entries)
    if (e.host == host) return &e;
  return nullptr;
}

// Under the cache's lock. A failed write leaves the cache itself up to date, so it is not reported.
void write_cache_file(const MacCache& cache, const fs::path& data_folder) {
  json::object file;
  for (const auto& e : cache.entries) {
    if (e.groups.empty()) continue;
    file[e.host] = json::object{{"name", e.name}, {"groups", e.groups}};
  }
  (void)tools::write_file_atomic(data_folder / mac_cache_file, json::serialize(file));
}

// The Mac's groups in the kept form: the group's own keys and its chats trimmed.
json::array kept_groups(const json::array& groups) {
  json::array out;
  for (const auto& g : groups) {
    json::object k;
    for (const char* key : {"id", "name", "closed", "by_hand", "hand"}) k[key] = copied(g, key);
    json::array chats;
    if (const json::value* c = member(g, "chats"); c && c->is_array())
      for (const auto& chat : c->get_array()) chats.push_back(trim_chat(chat));
    k["chats"] = std::move(chats);
    out.push_back(std::move(k));
  }
  return out;
}

json::array groups_of_listing(std::string_view output) {
  json::value prefs = nullptr;
  std::size_t rest = output.size();
  for (std::size_t at = 0; at < output.size();) {
    const std::size_t nl = output.find('\n', at);
    const std::size_t end = nl == std::string_view::npos ? output.size() : nl;
    if (auto v = parse_json(output.substr(at, end - at))) {
      prefs = std::move(*v);
      rest = std::min(end + 1, output.size());
      break;
    }
    at = end + 1;
  }
  std::vector<ScopedSession> sessions;
  for (auto& [scope, chat] : read_mac_script_lines(output.substr(rest)))
    if (auto s = read_session_text(json::serialize(chat))) sessions.push_back({std::move(scope), std::move(*s)});
  return sidebar_groups(prefs, sessions);
}

// `at` as a whole number; anything else, a fraction or a number out of range counts as 0.
std::int64_t at_key(const json::value& chat) {
  const json::value* at = member(chat, "at");
  if (!at) return 0;
  if (at->is_int64()) return at->get_int64();
  if (at->is_uint64())
    return at->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(at->get_uint64())
               : 0;
  if (at->is_double()) {
    const double d = at->get_double();
    if (std::trunc(d) != d || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) return 0;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

std::optional<std::size_t> hand_place(const json::value& chat, const json::array& hand) {
  auto id = text_member(chat, "id");
  if (!id) return std::nullopt;
  std::string_view tail = *id;
  if (auto colon = tail.rfind(':'); colon != std::string_view::npos) tail = tail.substr(colon + 1);
  for (std::size_t i = 0; i < hand.size(); ++i)
    if (hand[i].is_string() && hand[i].get_string() == tail) return i;
  return std::nullopt;
}

void sort_mixed_group(json::object& group) {
  json::value* chats = group.if_contains("chats");
  if (!chats || !chats->is_array()) return;
  json::array& list = chats->get_array();
  const bool has_mac = std::any_of(list.begin(), list.end(), [](const json::value& c) {
    return text_member(c, "mac").has_value();
  });
  if (!has_mac) return;
  std::vector<json::value> v(list.begin(), list.end());
  std::stable_sort(v.begin(), v.end(), [](const json::value& a, const json::value& b) { return at_key(a) > at_key(b); });
  const json::value* by_hand = group.if_contains("by_hand");
  const json::value* hand = group.if_contains("hand");
  if (by_hand && by_hand->is_bool() && by_hand->get_bool() && hand && hand->is_array()) {
    const json::array& h = hand->get_array();
    std::stable_sort(v.begin(), v.end(), [&](const json::value& a, const json::value& b) {
      auto pa = hand_place(a, h), pb = hand_place(b, h);
      if (!pb) return false;
      if (!pa) return true;
      return *pa < *pb;
    });
  }
  list = json::array(v.begin(), v.end());
}

json::value mac_chat(const json::value& chat, const MacGroups& mac) {
  json::object e;
  e["id"] = "mac:" + mac.host + ":" + std::string(text_member(chat, "id").value_or(""));
  e["title"] = copied(chat, "title");
  e["at"] = copied(chat, "at");
  e["folder"] = nullptr;
  e["mac"] = mac.name;
  e["host"] = mac.host;
  e["offline"] = !mac.online;
  return e;
}

bool is_local_only_id(std::string_view id) { return id == "pinned" || id == "sessions"; }

json::object* target_group(json::array& groups, std::string_view id, std::string_view name) {
  for (auto& g : groups)
    if (auto gid = text_member(g, "id"); gid && *gid == id) return &g.as_object();
  if (is_local_only_id(id)) return nullptr;
  for (auto& g : groups) {
    auto gid = text_member(g, "id");
    if (gid && is_local_only_id(*gid)) continue;
    if (auto gname = text_member(g, "name"); gname && *gname == name) return &g.as_object();
  }
  return nullptr;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> split_mac_chat_id(std::string_view id) {
  if (!id.starts_with("mac:")) return std::nullopt;
  id.remove_prefix(4);
  const std::size_t colon = id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view rest = id.substr(colon + 1);
  if (!rest.starts_with("local_") || !uuid_form(rest.substr(6))) return std::nullopt;
  return std::pair{std::string(id.substr(0, colon)), std::string(rest)};
}

std::optional<json::value> read_json_file(const fs::path& path) {
  auto bytes = tools::read_plain_file(path, largest_cache_file);
  if (!bytes) return std::nullopt;
  auto v = parse_json(*bytes);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::vector<MacGroups> cached_mac_groups(const fs::path& data_folder) {
  MacCache& cache = mac_cache();
  std::lock_guard hold(cache.lock);
  if (!cache.loaded) load_file(cache, data_folder);
  std::vector<MacGroups> out;
  for (const auto& mac : list_macs())
    if (const MacCacheEntry* e = entry_of(cache, mac.id)) out.push_back({e->host, mac.name, e->groups, e->online});
  return out;
}

json::array merge_mac_groups(json::array groups, const std::vector<MacGroups>& macs) {
  json::array own;
  for (const auto& mac : macs) {
    json::array leftover;
    for (const auto& g : mac.groups) {
      const std::string id(text_member(g, "id").value_or(""));
      const std::string name(text_member(g, "name").value_or(""));
      json::array entries;
      if (const json::value* chats = member(g, "chats"); chats && chats->is_array())
        for (const auto& chat : chats->get_array()) entries.push_back(mac_chat(chat, mac));
      if (entries.empty()) continue;
      if (json::object* target = target_group(groups, id, name)) {
        json::value& chats = (*target)["chats"];
        if (!chats.is_array()) chats = json::array();
        for (auto& e : entries) chats.get_array().push_back(std::move(e));
      } else if (is_local_only_id(id)) {
        json::object made{{"id", id},           {"name", name},         {"closed", copied(g, "closed")},
                          {"by_hand", false},   {"hand", json::array()}, {"chats", std::move(entries)}};
        if (id == "pinned")
          groups.insert(groups.begin(), std::move(made));
        else
          groups.push_back(std::move(made));
      } else {
        for (auto& e : entries) leftover.push_back(std::move(e));
      }
    }
    if (!leftover.empty())
      own.push_back(json::object{{"id", "mac:" + mac.host}, {"name", mac.name},         {"closed", false},
                                 {"by_hand", false},        {"hand", json::array()},    {"mac", mac.name},
                                 {"chats", std::move(leftover)}});
  }
  for (auto& g : groups)
    if (g.is_object()) sort_mixed_group(g.get_object());
  for (auto& g : own) sort_mixed_group(g.get_object());
  for (auto& g : own) groups.push_back(std::move(g));
  return groups;
}

json::value trim_chat(const json::value& chat) {
  return json::object{{"id", copied(chat, "id")}, {"title", copied(chat, "title")}, {"at", copied(chat, "at")}};
}

std::vector<std::pair<std::string, json::value>> read_mac_script_lines(std::string_view text) {
  std::vector<std::pair<std::string, json::value>> out;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t nl = text.find('\n', at);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (auto v = parse_json(text.substr(at, end - at)))
      if (auto scope = text_member(*v, "scope")) out.emplace_back(std::string(*scope), copied(*v, "chat"));
    at = end + 1;
  }
  return out;
}

Result<json::value> list_mac_chats(const fs::path& data_folder, std::string_view host, const MacClock& now,
                                   std::chrono::seconds limit) {
  std::optional<Mac> mac = find_mac(host);
  if (!mac) return fail(unknown_mac_text);
  cached_mac_groups(data_folder);
  MacCache& cache = mac_cache();
  {
    std::lock_guard hold(cache.lock);
    const MacCacheEntry* e = entry_of(cache, host);
    if (e && e->online && e->asked_at &&
        std::chrono::duration_cast<std::chrono::seconds>(now() - *e->asked_at) < fresh_for)
      return json::value(json::object{{"online", true}, {"error", nullptr}});
  }
  auto output = run_on_mac(host, mac_listing_script, "", limit);
  std::lock_guard hold(cache.lock);
  MacCacheEntry* e = entry_of(cache, host);
  if (!e) {
    cache.entries.push_back({std::string(host), mac->name, {}, false, std::nullopt});
    e = &cache.entries.back();
  }
  json::object answer;
  if (!output) {
    e->online = false;
    answer = {{"online", false}, {"error", output.error()}};
  } else {
    e->name = mac->name;
    e->groups = kept_groups(groups_of_listing(*output));
    e->online = true;
    e->asked_at = now();
    answer = {{"online", true}, {"error", nullptr}};
  }
  write_cache_file(cache, data_folder);
  return json::value(std::move(answer));
}

void forget_mac_cache() {
  MacCache& cache = mac_cache();
  std::lock_guard hold(cache.lock);
  cache.loaded = false;
  cache.entries.clear();
}

}  // namespace corvella::shelf
