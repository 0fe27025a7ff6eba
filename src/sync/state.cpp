/*
 * Builds one JSON answer by reading the shared sync state in short locked steps and formatting
 * most of it from local copies. The index gives the totals and the folder entries, and the device
 * list gives the peers and the places that those folder entries are matched with by id. The steps
 * lock separately, so a change landing between two of them can show in one part of the answer and
 * not in another.
 */
#include "sync/state.h"

#include <string>
#include <utility>
#include <vector>

namespace corvella::sync {

namespace {

// An address as a browser writes it: an IPv6 one in brackets before the port.
std::string address_text(const asio::ip::tcp::endpoint& at) {
  auto ip = at.address();
  // Without the brackets the port would read as one more group of the address: ::1 with port 80
  // becomes [::1]:80, not ::1:80.
  std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  return host + ":" + std::to_string(at.port());
}

struct Totals {
  std::uint64_t files = 0, bytes = 0;
};

// Messages add to the bytes but not to the file count: a file of 100 bytes and a message value
// that serializes to {"a":1} give files 1, bytes 107.
Totals synced_totals(Sync& sync) {
  Totals t;
  std::lock_guard hold(sync.index_lock);
  for (const auto& [key, item] : sync.index.items) {
    if (key.starts_with("x/")) {
      if (item.gone || item.away) continue;
      ++t.files;
      t.bytes += item.size;
    } else if (key.starts_with("m/") && !item.gone && item.v) {
      t.bytes += json::serialize(*item.v).size();
    }
  }
  return t;
}

struct FolderItem {
  std::string fid;
  json::value value;
};

std::vector<FolderItem> folder_items(Sync& sync) {
  std::vector<FolderItem> out;
  std::lock_guard hold(sync.index_lock);
  // Keys are sorted, so the "f/" entries lie together and the walk stops at the first other key.
  // The id is the key without its prefix, "ab" for "f/ab"; an entry without a value carries null,
  // which folder_json turns into a null name and git.
  for (auto it = sync.index.items.lower_bound("f/"); it != sync.index.items.end() && it->first.starts_with("f/");
       ++it)
    if (!it->second.gone) out.push_back({it->first.substr(2), it->second.v.value_or(json::value(nullptr))});
  return out;
}

json::object peer_json(Sync& sync, const Peer& p) {
  return {{"id", p.id},     {"name", p.name}, {"os", p.os},   {"may", may_json(p.may)},
          {"addr", p.addr}, {"last", p.last}, {"ok", p.ok},   {"err", p.err},
          {"get", p.get},   {"send", count_changes_since(sync, p.sent, p.id)}};
}

json::object folder_json(Sync& sync, const FolderItem& f, const std::map<std::string, Place, std::less<>>& places) {
  json::value name = nullptr, git = nullptr;
  if (const auto* o = f.value.if_object()) {
    if (const auto* n = o->if_contains("name")) name = *n;
    if (const auto* g = o->if_contains("git"); g && g->is_string()) git = *g;
  }
  bool github = git.is_string() && std::string_view(git.get_string()).find(github_host) != std::string_view::npos;
  auto place = places.find(f.fid);
  // Stands in for a folder with no place in the list, and must live as long as the reference
  // below.
  const Place none;
  const Place& here = place == places.end() ? none : place->second;
  return {{"fid", f.fid},         {"name", std::move(name)}, {"git", std::move(git)},
          {"github", github},     {"path", here.path},       {"on", here.on},
          {"full", here.full},    {"size", area_size(sync, "f:" + f.fid, true)}};
}

}  // namespace

json::object devices_page_state(Sync& sync) {
  Totals totals = synced_totals(sync);
  json::value addr = nullptr;
  {
    std::lock_guard hold(sync.listen_addr_lock);
    if (sync.listen_addr) addr = address_text(*sync.listen_addr);
  }
  // Only the fields read below are filled, so a new use of another field needs its own line here.
  // The counting and sizing calls further down then run with device_list_lock released.
  Cfg copy;
  {
    std::lock_guard hold(sync.device_list_lock);
    copy.id = sync.device_list.id;
    copy.name = sync.device_list.name;
    copy.peers = sync.device_list.peers;
    copy.places = sync.device_list.places;
    copy.kept = sync.device_list.kept;
    copy.brain = sync.device_list.brain;
  }
  json::array peers;
  for (const auto& p : copy.peers)
    if (p.kind != "browser") peers.emplace_back(peer_json(sync, p));
  json::array folders;
  for (const auto& f : folder_items(sync)) folders.emplace_back(folder_json(sync, f, copy.places));
  json::object busy;
  {
    std::lock_guard hold(sync.busy_elsewhere_lock);
    for (const auto& [chat, who] : sync.busy_elsewhere) busy[chat] = who.name;
  }
  json::object me{{"id", copy.id}, {"name", copy.name}, {"addr", std::move(addr)}, {"net", sync.serving.load()},
                  {"os", this_os}};
  return {{"me", std::move(me)},
          {"running", sync.running.load()},
          {"peers", std::move(peers)},
          {"brain", copy.brain},
          {"folders", std::move(folders)},
          {"kept", std::move(copy.kept)},
          {"busy", std::move(busy)},
          {"total", json::object{{"files", totals.files}, {"bytes", totals.bytes}}}};
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> sync_state(Context& ctx) {
  co_return devices_page_state(*ctx.state<Sync>());
}

}  // namespace corvella::sync
