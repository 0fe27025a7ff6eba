#include "far/sync_loop.h"

#include <boost/asio.hpp>
#include <algorithm>
#include <map>
#include <utility>

#include "core/application.h"
#include "far/far.h"
#include "far/file_parts.h"
#include "far/peer_calls.h"
#include "far/sync_pool.h"
#include "sync/records.h"
#include "util/asio_frames.h"
#include "util/text.h"
#include "util/time.h"

namespace corvella::far {

namespace asio = boost::asio;

namespace {

constexpr auto pass_period = std::chrono::seconds(20);
constexpr auto poke_limit = std::chrono::seconds(4);
constexpr std::uint64_t page_size = 300;
constexpr std::size_t name_most = 60;

// The request bodies, made outside the coroutines: GCC 12 cannot build a braced object inside one.
json::value hello_ask(std::uint64_t since) { return json::object{{"since", since}}; }
json::value page_ask(std::uint64_t since) { return json::object{{"since", since}, {"limit", page_size}}; }
json::value running_news(bool running) { return json::object{{"running", running}}; }

std::shared_ptr<Application> app_of(sync::Sync& sync) {
  std::lock_guard hold(sync.app_handle_lock);
  return sync.app_handle.lock();
}

void emit(sync::Sync& sync, std::string_view event, const json::value& payload) {
  if (auto app = app_of(sync)) app->shell.emit(event, payload);
}

// Changes the stored record of the computer `id` and saves the list; a record removed meanwhile is not
// made again.
template <class F>
void update_peer(sync::Sync& sync, std::string_view id, F change) {
  std::lock_guard hold(sync.device_list_lock);
  auto& peers = sync.device_list.peers;
  auto it = std::ranges::find_if(peers, [&](const sync::Peer& p) { return p.id == id && p.kind != "browser"; });
  if (it == peers.end()) return;
  change(*it);
  sync::save_devices(sync);
}

void note_failure(sync::Sync& sync, const sync::Peer& peer, const std::string& text) {
  update_peer(sync, peer.id, [&](sync::Peer& p) { p.err = text; });
}

// hello: the peer's name, its busy chats and how many changes wait for us.
asio::awaitable<bool> say_hello(const std::shared_ptr<sync::Sync>& sync, const sync::Peer& peer) {
  auto reply = co_await call_sync_peer(hello_ask(peer.cursor), peer, "/sync/hello");
  if (!reply) {
    set_peer_busy(*sync, peer, nullptr);
    update_peer(*sync, peer.id, [&](sync::Peer& p) {
      p.err = reply.error();
      p.ok = false;
    });
    co_return false;
  }
  auto body = parse_json(reply->body);
  const json::object* hello = body ? body->if_object() : nullptr;
  const json::value* busy = hello ? hello->if_contains("busy") : nullptr;
  set_peer_busy(*sync, peer, busy && busy->is_array() ? busy : nullptr);
  update_peer(*sync, peer.id, [&](sync::Peer& p) {
    p.get = hello ? sync::whole_count(hello->if_contains("waiting")).value_or(0) : 0;
    p.ok = true;
    const json::value* name = hello ? hello->if_contains("name") : nullptr;
    if (name && name->is_string()) p.name = first_chars_text(name->get_string(), name_most);
  });
  co_return true;
}

// The files a page names that have a place here, each from the page's inline data when it came along.
asio::awaitable<void> fetch_page_files(const std::shared_ptr<sync::Sync>& sync, const sync::Peer& peer,
                                       const std::vector<sync::ChangeEntry>& entries,
                                       std::vector<std::pair<std::string, sync::Item>> files) {
  std::map<std::pair<std::string, std::string>, const std::string*, std::less<>> inline_data;
  for (const auto& e : entries)
    if (e.data) inline_data.emplace(std::pair{e.key, e.item.h}, &*e.data);
  auto data_of = [&](const std::string& key, const std::string& hash) -> std::optional<std::string> {
    auto it = inline_data.find(std::pair{key, hash});
    return it == inline_data.end() ? std::nullopt : std::optional<std::string>(*it->second);
  };
  for (auto& [key, item] : files) {
    if (!sync::plan_item(*sync, key)) continue;
    auto data = data_of(item.src ? *item.src : key, item.h);
    if (!data) data = data_of(key, item.h);
    // A fetch that fails leaves the file missing; it comes back with the missing files.
    (void)co_await fetch_sync_file(std::move(data), key, sync, peer, item);
  }
}

// "changes" page by page from the peer's cursor; false when a page failed, the visit then unfinished.
asio::awaitable<bool> take_changes(const std::shared_ptr<sync::Sync>& sync, const sync::Peer& peer,
                                   std::uint64_t& taken) {
  std::uint64_t since = peer.cursor;
  while (true) {
    auto reply = co_await call_sync_peer(page_ask(since), peer, "/sync/changes");
    if (!reply) {
      note_failure(*sync, peer, reply.error());
      co_return false;
    }
    auto page = sync::read_change_entries(reply->body);
    if (!page.object) {
      note_failure(*sync, peer, peer.name + " sent changes that do not read.");
      co_return false;
    }
    // What is handed on is kept for the page's files: their inline data travels with the entries.
    auto entries = page.entries;
    auto merged = co_await on_sync_pool(*sync, [&] { return sync::merge_incoming(*sync, std::move(page.entries), peer.name); });
    if (merged) {
      taken += merged->taken;
      co_await fetch_page_files(sync, peer, entries, std::move(merged->fetch));
    }
    const std::uint64_t asked = since;
    if (page.next) since = *page.next;
    update_peer(*sync, peer.id, [&](sync::Peer& p) { p.cursor = since; });
    if (!page.more) co_return true;
    // The same page again would come back for ever.
    if (!page.next || *page.next <= asked) {
      note_failure(*sync, peer, peer.name + " keeps sending the same page of changes.");
      co_return false;
    }
  }
}

asio::awaitable<void> run_loop(std::shared_ptr<sync::Sync> sync) {
  bool go = sync->serving;
  while (true) {
    if (go) co_await sync_pass(sync);
    (void)co_await sync->wake.wait(std::chrono::duration_cast<std::chrono::milliseconds>(pass_period));
    go = sync->serving;
  }
}

}  // namespace

void set_peer_busy(sync::Sync& sync, const sync::Peer& peer, const json::value* busy) {
  json::object shown;
  {
    std::lock_guard hold(sync.busy_elsewhere_lock);
    auto before = sync.busy_elsewhere;
    std::erase_if(sync.busy_elsewhere, [&](const auto& e) { return e.second.device == peer.id; });
    if (busy && busy->is_array())
      for (const auto& chat : busy->get_array())
        if (chat.is_string()) sync.busy_elsewhere.insert_or_assign(std::string(chat.get_string()),
                                                                   sync::BusyElsewhere{peer.id, peer.name});
    if (sync.busy_elsewhere == before) return;
    for (const auto& [chat, who] : sync.busy_elsewhere) shown[chat] = who.name;
  }
  emit(sync, "sync-busy", shown);
}

asio::awaitable<void> poke_peer(sync::Peer peer) {
  (void)co_await call_sync_peer(json::object{}, std::move(peer), "/sync/poke",
                                std::chrono::duration_cast<std::chrono::milliseconds>(poke_limit));
}

asio::awaitable<std::uint64_t> visit_peer(std::shared_ptr<sync::Sync> sync, sync::Peer peer) {
  if (!co_await say_hello(sync, peer)) co_return 0;
  std::uint64_t taken = 0;
  if (!co_await take_changes(sync, peer, taken)) co_return taken;
  auto missing = co_await on_sync_pool(*sync, [&] { return sync::pending_fetches(*sync); });
  if (missing)
    for (auto& [key, item] : *missing) (void)co_await fetch_sync_file(std::nullopt, key, sync, peer, item);
  sync::save_index(*sync);
  update_peer(*sync, peer.id, [](sync::Peer& p) {
    p.last = now_ms();
    p.err.clear();
    p.get = 0;
  });
  co_return taken;
}

asio::awaitable<void> sync_pass(std::shared_ptr<sync::Sync> sync) {
  sync->running = true;
  emit(*sync, "sync", running_news(true));
  bool full = sync->scan_now.exchange(false);
  (void)co_await on_sync_pool(*sync, [&] {
    sync::scan_changes(*sync, full);
    return true;
  });
  std::vector<sync::Peer> peers;
  {
    std::lock_guard hold(sync->device_list_lock);
    for (const auto& p : sync->device_list.peers)
      if (p.kind != "browser" && p.may.sync) peers.push_back(p);
  }
  std::uint64_t total = 0;
  for (auto& peer : peers) total += co_await visit_peer(sync, std::move(peer));
  if (total > 0) sync::poke_peers(*sync);
  sync->running = false;
  emit(*sync, "sync", running_news(false));
}

void sync_loop(const std::shared_ptr<sync::Sync>& sync) {
  auto app = app_of(*sync);
  if (!app) return;
  sync->poke_one = [&io = app->runtime.io()](const sync::Peer& peer) { asio::co_spawn(io, poke_peer(peer), asio::detached); };
  asio::co_spawn(app->runtime.io(), run_loop(sync), asio::detached);
}

}  // namespace corvella::far
