#include "far/sync_loop.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <map>
#include <string>
#include <utility>

#include "core/application.h"
#include "far/far.h"
#include "far/file_parts.h"
#include "far/peer_calls.h"
#include "far/sync_pool.h"
#include "remote/origins.h"
#include "remote/pairing.h"
#include "sync/records.h"
#include "util/all_of.h"
#include "util/asio_frames.h"
#include "util/text.h"
#include "util/time.h"

namespace corvella::far {

namespace asio = boost::asio;

namespace {

constexpr auto pass_period = std::chrono::seconds(20);
constexpr auto poke_limit = std::chrono::seconds(4);
constexpr std::uint64_t page_size = 1000;
constexpr std::size_t name_most = 60;
// Files fetched from one peer at once.
constexpr std::size_t fetch_lanes = 4;

// The request bodies, made outside the coroutines: GCC 12 cannot build a braced object inside one.
// The hello also tells where this computer's phone page is served, so that the peer lets that page in.
json::value hello_ask(sync::Sync& sync, std::uint64_t since) {
  json::object out{{"since", since}};
  for (auto& item : pages_to_tell(sync)) out[item.key()] = item.value();
  return out;
}
json::value page_ask(std::uint64_t since) { return json::object{{"since", since}, {"limit", page_size}}; }
json::value running_news(bool running) { return json::object{{"running", running}}; }

std::shared_ptr<Application> app_of(sync::Sync& sync) {
  std::lock_guard hold(sync.app_handle_lock);
  return sync.app_handle.lock();
}

void emit(sync::Sync& sync, std::string_view event, const json::value& payload) {
  if (auto app = app_of(sync)) app->shell.emit(event, payload);
}

// How often a pass in which only the visits' times changed writes the device list.
constexpr std::int64_t last_write_ms = 60000;

// What a visit writes into a peer's record; each field that is given.
struct PeerChange {
  std::optional<std::string> name, err;
  std::optional<std::vector<std::string>> pages;
  std::optional<bool> ok;
  std::optional<std::uint64_t> get, cursor;
  std::optional<std::int64_t> last;
};

// Changes the stored record of the computer `id` in memory; a record removed meanwhile is not made again.
// The record as the pass found it is kept in `writes`: the device list is written once, at its end.
void update_peer(sync::Sync& sync, PassWrites& writes, std::string_view id, const PeerChange& change) {
  std::lock_guard hold(sync.device_list_lock);
  auto& peers = sync.device_list.peers;
  auto it =
      std::ranges::find_if(peers, [&](const sync::Peer& p) { return p.id == id && p.kind != "browser"; });
  if (it == peers.end()) return;
  writes.before.try_emplace(it->id, *it);
  // A name that this computer or another device has already would pass for that one: the old stays.
  if (change.name && !change.name->empty() && !name_taken(sync.device_list, *change.name, id)) it->name = *change.name;
  if (change.pages) it->pages = *change.pages;
  if (change.err) it->err = *change.err;
  if (change.ok) it->ok = *change.ok;
  if (change.get) it->get = *change.get;
  if (change.cursor) it->cursor = *change.cursor;
  if (change.last) it->last = *change.last;
}

bool same_but_last(const sync::Peer& a, const sync::Peer& b) {
  return a.name == b.name && a.pages == b.pages && a.err == b.err && a.ok == b.ok && a.get == b.get &&
         a.cursor == b.cursor;
}

// The pass's one write of the device list: when a record it visited ends the pass changed, or when only
// the visits' times did and the last write is a minute old. A cursor that a crash loses meanwhile only
// asks for its pages again.
void save_pass_writes(sync::Sync& sync, PassWrites& writes, PassMemory& memory) {
  const std::int64_t now = now_ms();
  auto before = std::exchange(writes.before, {});
  std::lock_guard hold(sync.device_list_lock);
  bool changed = false, last = false;
  for (const auto& peer : sync.device_list.peers) {
    auto it = before.find(peer.id);
    if (it == before.end() || peer.kind == "browser") continue;
    changed = changed || !same_but_last(peer, it->second);
    last = last || peer.last != it->second.last;
  }
  if (!changed && !(last && now - memory.devices_written_ms >= last_write_ms)) return;
  sync::save_devices(sync);
  memory.devices_written_ms = now;
}

// hello: the peer's name, its busy chats and how many changes wait for us.
asio::awaitable<bool> say_hello(std::shared_ptr<sync::Sync> sync, sync::Peer peer, std::shared_ptr<PassWrites> writes) {
  auto reply = co_await call_sync_peer(hello_ask(*sync, peer.cursor), peer, "/sync/hello");
  if (!reply) {
    set_peer_busy(*sync, peer, nullptr);
    update_peer(*sync, *writes, peer.id, PeerChange{.err = reply.error(), .ok = false});
    co_return false;
  }
  auto body = parse_json(reply->body);
  const json::object* hello = body ? body->if_object() : nullptr;
  const json::value* busy = hello ? hello->if_contains("busy") : nullptr;
  set_peer_busy(*sync, peer, busy && busy->is_array() ? busy : nullptr);
  PeerChange change{.ok = true,
                    .get = hello ? sync::whole_count(hello->if_contains("waiting")).value_or(0) : 0};
  if (hello) {
    change.name = clean_field(hello->if_contains("name"), name_most);
    // An older Corvella tells no pages; what it said at pairing stays.
    if (hello->contains("http")) change.pages = learned_pages(hello->if_contains("http"), hello->if_contains("https"));
  }
  update_peer(*sync, *writes, peer.id, change);
  co_return true;
}

// The files a page names that have a place here, each from the page's inline data when it came along.
using InlineData = std::map<std::pair<std::string, std::string>, std::string, std::less<>>;

std::optional<std::string> inline_data_of(const InlineData& table, const std::string& key,
                                          const std::string& hash) {
  auto it = table.find(std::pair{key, hash});
  return it == table.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// The files to fetch from one peer, shared by the lanes that fetch them.
struct Fetches {
  InlineData table;
  std::vector<std::pair<std::string, sync::Item>> files;
};

// One lane's files, one after the other: those whose key falls to lane `lane`, so that two fetches of
// one key never run at once.
asio::awaitable<void> fetch_lane(std::shared_ptr<sync::Sync> sync, sync::Peer peer,
                                 std::shared_ptr<Fetches> fetches, std::size_t lane) {
  for (auto& [key, item] : fetches->files) {
    if (std::hash<std::string>{}(key) % fetch_lanes != lane || !sync::plan_item(*sync, key)) continue;
    auto data = inline_data_of(fetches->table, item.src ? *item.src : key, item.h);
    if (!data) data = inline_data_of(fetches->table, key, item.h);
    // A fetch that fails leaves the file missing; it comes back with the missing files.
    (void)co_await fetch_sync_file(std::move(data), key, sync, peer, item);
  }
}

// The files whose whole content the table has, taken out of `fetches`, a page at a time; those that have
// no place here are left out.
std::vector<std::vector<InlineFile>> take_inline_pages(sync::Sync& sync, Fetches& fetches) {
  std::vector<std::vector<InlineFile>> pages;
  std::erase_if(fetches.files, [&](auto& entry) {
    auto& [key, item] = entry;
    auto data = inline_data_of(fetches.table, item.src ? *item.src : key, item.h);
    if (!data) data = inline_data_of(fetches.table, key, item.h);
    if (!data) return false;
    if (sync::plan_item(sync, key)) {
      if (pages.empty() || pages.back().size() == page_size) pages.emplace_back();
      pages.back().push_back({key, item, std::move(*data)});
    }
    return true;
  });
  return pages;
}

// One page's inline files written to their part files, into `out`.
asio::awaitable<void> write_inline(std::shared_ptr<sync::Sync> sync, std::vector<InlineFile> page,
                                   std::shared_ptr<std::optional<WrittenInline>> out) {
  auto written = co_await on_sync_pool(sync, [&] { return write_inline_files(*sync, page); });
  if (written) *out = std::move(*written);
}

// The part files of a page written before put in place.
asio::awaitable<void> place_written(std::shared_ptr<sync::Sync> sync, WrittenInline page) {
  (void)co_await on_sync_pool(sync, [&] { return place_written_files(*sync, std::move(page)); });
}

// The files, each from its inline data when the table has it, in fetch_lanes lanes at once: one file's
// request, writing and placing overlap with the others'.
asio::awaitable<void> fetch_files(std::shared_ptr<sync::Sync> sync, sync::Peer peer,
                                  std::shared_ptr<Fetches> fetches) {
  // The files whose content came along go first, a page's worth to a trip to the blocking pool, each
  // page's placed while the next one's are written; the others are fetched in the lanes. A file that
  // fails to land comes back with the missing files.
  auto pages = take_inline_pages(*sync, *fetches);
  std::optional<WrittenInline> written;
  for (std::size_t k = 0; k <= pages.size(); ++k) {
    auto next = std::make_shared<std::optional<WrittenInline>>();
    std::vector<asio::awaitable<void>> both;
    if (written) both.push_back(place_written(sync, std::move(*std::exchange(written, std::nullopt))));
    if (k < pages.size()) both.push_back(write_inline(sync, std::move(pages[k]), next));
    for (const auto& error : co_await all_of(std::move(both)))
      if (error) std::rethrow_exception(error);
    written = std::move(*next);
  }
  if (fetches->files.empty()) co_return;
  std::vector<asio::awaitable<void>> lanes;
  for (std::size_t lane = 0; lane < fetch_lanes; ++lane) lanes.push_back(fetch_lane(sync, peer, fetches, lane));
  (void)co_await all_of(std::move(lanes));
}

struct Paged {
  bool finished = false;  // false: a page failed, and the visit ends unfinished
  std::uint64_t taken = 0;
};

// Pages gathered into one batch: taken in together, so that the chat list and the index are written
// once for all of them. The batch ends with the last page, at a failure, or once it is this large; two
// are held at once, one taken in while the next comes. A visit's first batch is small, so that taking
// in starts early, and each next one twice the one before: taking a batch in is slower than asking for
// the next, which is then always there in time.
constexpr std::size_t first_batch_entries = 2000;
constexpr std::size_t batch_entries = 30000;
constexpr std::size_t batch_bytes = 32U << 20U;
// Pages asked for and not yet taken into a batch, at most.
constexpr std::size_t pages_ahead = 4;

struct Batch {
  std::vector<sync::ChangeEntry> entries;
  InlineData table;  // the pages' inline data, kept for their files: the entries themselves are handed on
  std::uint64_t since = 0;  // where the next page starts
  std::optional<std::string> err;  // a page failed: the visit ends after this batch
  bool last = false;  // the page that said there is no more came in
};

asio::awaitable<Result<http::Response>> ask_page(sync::Peer peer, std::uint64_t since) {
  co_return co_await call_sync_peer(page_ask(since), std::move(peer), "/sync/changes");
}

// A page's reading, on the blocking pool, while the pages after it are asked for: a task spawned on the
// loop's executor would start at once on this thread and hold the asking up.
using ReadSlot = asio::experimental::concurrent_channel<void(boost::system::error_code, sync::ChangesReply)>;

asio::awaitable<void> read_into(std::shared_ptr<sync::Sync> sync, std::shared_ptr<const std::string> body,
                                std::shared_ptr<ReadSlot> slot) {
  // A page that could not be read at all (the program closing, no memory for it) reads as one that is
  // not an object.
  auto read = co_await on_sync_pool(sync, [&] { return sync::read_change_entries(*body); });
  slot->try_send(boost::system::error_code{}, read ? std::move(*read) : sync::ChangesReply{});
}

// A page as the asking hands it on: where it starts, how the asking went and, for a page that came, its
// reading on the way.
struct AskedPage {
  std::uint64_t since = 0;
  std::optional<std::string> err;  // the page could not be had
  std::size_t bytes = 0;
  std::shared_ptr<ReadSlot> read;
  bool end = false;  // nothing is asked for after this one
};

// Pages asked for one after the other: each as soon as the end of the page before it names where it
// starts (next_named_at_end), so that the other computer makes and sends pages while the ones before
// are read here, several at once. A failure, or a page whose end names no next, ends the asking.
struct Asking {
  explicit Asking(const asio::any_io_executor& ex) : pages(ex, pages_ahead) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, AskedPage)> pages;
};

asio::awaitable<void> ask_pages(std::shared_ptr<sync::Sync> sync, sync::Peer peer,
                                std::shared_ptr<Asking> asking, std::uint64_t since) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    // The visit waits on what this sends: a fault here is sent as the page's failure.
    Result<http::Response> reply = fail("The changes could not be asked for.");
    try {
      reply = co_await ask_page(peer, since);
    } catch (const std::exception& e) {
      reply = fail(std::string(e.what()));
    }
    AskedPage page;
    page.since = since;
    std::optional<std::uint64_t> next;
    if (reply) {
      next = sync::next_named_at_end(reply->body);
      page.bytes = reply->body.size();
      page.read = std::make_shared<ReadSlot>(ex, 1);
      auto body = std::make_shared<const std::string>(std::move(reply->body));
      asio::co_spawn(ex, read_into(sync, std::move(body), page.read), asio::detached);
    } else {
      page.err = reply.error();
    }
    page.end = !next || *next <= since;
    const bool end = page.end;
    // Closed when the visit no longer wants pages.
    auto [ec] = co_await asking->pages.async_send(boost::system::error_code{}, std::move(page),
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec || end) co_return;
    since = *next;
  }
}

// The visit's asking for pages, made again wherever a page is wanted that it does not give next.
struct Pages {
  std::shared_ptr<Asking> asking;
  bool ended = false;  // the asking sends nothing more
  void stop() {
    if (asking) asking->pages.close();
    asking.reset();
  }
};

// Closes the asking when the visit ends, however it ends.
struct StopPages {
  explicit StopPages(std::shared_ptr<Pages> p) : pages(std::move(p)) {}
  std::shared_ptr<Pages> pages;
  StopPages(const StopPages&) = delete;
  StopPages& operator=(const StopPages&) = delete;
  ~StopPages() { pages->stop(); }
};

// The page that starts at `since`.
asio::awaitable<AskedPage> page_at(std::shared_ptr<sync::Sync> sync, sync::Peer peer,
                                   std::shared_ptr<Pages> pages, std::uint64_t since) {
  while (true) {
    if (!pages->asking || pages->ended) {
      pages->stop();
      pages->ended = false;
      auto ex = co_await asio::this_coro::executor;
      pages->asking = std::make_shared<Asking>(ex);
      asio::co_spawn(ex, ask_pages(sync, peer, pages->asking, since), asio::detached);
    }
    auto [ec, page] = co_await pages->asking->pages.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      pages->stop();
      continue;
    }
    pages->ended = page.end;
    // Another place than the one wanted (the page before said otherwise than its end): asked afresh.
    if (page.since == since) co_return page;
    pages->stop();
  }
}

// Pages from `since` until the batch holds `most` entries, the last page came, or a page failed.
asio::awaitable<Batch> gather_pages(std::shared_ptr<sync::Sync> sync, sync::Peer peer,
                                    std::shared_ptr<Pages> pages, std::uint64_t since, std::size_t most) {
  Batch out;
  out.since = since;
  std::size_t bytes = 0;
  while (true) {
    AskedPage asked_page = co_await page_at(sync, peer, pages, out.since);
    if (asked_page.err) {
      out.err = *asked_page.err;
      co_return out;
    }
    bytes += asked_page.bytes;
    auto [ec, page] = co_await asked_page.read->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !page.object) {
      out.err = peer.name + " sent changes that do not read.";
      co_return out;
    }
    for (auto& e : page.entries) {
      if (e.data) out.table.emplace(std::pair{e.key, e.item.h}, *e.data);
      out.entries.push_back(std::move(e));
    }
    const std::uint64_t asked = out.since;
    if (page.next) out.since = *page.next;
    if (!page.more) {
      out.last = true;
      co_return out;
    }
    // The same page again would come back for ever.
    if (!page.next || *page.next <= asked) {
      out.err = peer.name + " keeps sending the same page of changes.";
      co_return out;
    }
    if (out.entries.size() >= most || bytes >= batch_bytes) co_return out;
  }
}

// A batch taken in, with the files it names to fetch.
struct Taking {
  std::uint64_t taken = 0;
  bool untaken = false;  // not wholly: a later pass asks for it again
  bool merged = false;  // taken in, and with that the batch before settled in the index store
  std::shared_ptr<Fetches> fetches;  // none when it names no file to fetch
};

asio::awaitable<void> take_batch(std::shared_ptr<sync::Sync> sync, sync::Peer peer, std::shared_ptr<Batch> batch,
                                 std::shared_ptr<Taking> out) {
  auto merged = co_await on_sync_pool(
      sync, [&] { return sync::merge_incoming(*sync, std::move(batch->entries), peer); });
  out->untaken = !merged || merged->untaken;
  if (!merged) co_return;
  out->merged = true;
  out->taken = merged->taken;
  if (!merged->fetch.empty())
    out->fetches = std::make_shared<Fetches>(std::move(batch->table), std::move(merged->fetch));
}

// The files of the batch taken in last, if any; they were fetched while the next batch was taken in.
asio::awaitable<void> fetch_taken(std::shared_ptr<sync::Sync> sync, sync::Peer peer,
                                  std::shared_ptr<Fetches> fetches) {
  if (fetches) co_await fetch_files(std::move(sync), std::move(peer), std::move(fetches));
}

asio::awaitable<void> gather_into(std::shared_ptr<sync::Sync> sync, sync::Peer peer,
                                  std::shared_ptr<Pages> pages, std::uint64_t since, std::size_t most,
                                  std::shared_ptr<std::optional<Batch>> out) {
  *out = co_await gather_pages(std::move(sync), std::move(peer), std::move(pages), since, most);
}

// Waits until the index store took the entries of the batch taken in last (or gave them back to the next
// save), then records the cursor past that batch.
asio::awaitable<void> settle_then_record(std::shared_ptr<sync::Sync> sync, std::shared_ptr<PassWrites> writes,
                                         std::string id, PeerChange change) {
  (void)co_await on_sync_pool(sync, [&] {
    std::lock_guard hold(sync->index_lock);
    sync::settle_index(*sync);
    return true;
  });
  update_peer(*sync, *writes, id, change);
}

// "changes" page by page from the peer's cursor, taken in batch by batch, the next batch asked for while
// one is taken in, and a batch's files fetched while the next one is taken in. The cursor moves past a
// batch only once it is taken in, so that a visit cut short asks for the rest again; a file not fetched
// by then is still away in the index, and comes with the missing files. Every file fetch of the visit has
// ended when this returns.
asio::awaitable<Paged> take_changes(std::shared_ptr<sync::Sync> sync, sync::Peer peer,
                                    std::shared_ptr<PassWrites> writes) {
  Paged out;
  std::uint64_t since = peer.cursor;
  // The first batch this visit could not wholly take: the cursor kept stays before it, so that a later
  // pass asks for it again while this one goes on through the rest.
  std::optional<std::uint64_t> held;
  // The cursor past the batch taken last, kept back while its entries may still be on their way to the
  // index store: a device list written meanwhile must not skip them. Taking the next batch in settles
  // them; at the visit's end they are settled before it is recorded.
  std::optional<PeerChange> unsettled;
  std::size_t most = first_batch_entries;
  // The files of the batch taken in last, fetched while the next is taken in.
  std::shared_ptr<Fetches> fetching;
  const StopPages stop(std::make_shared<Pages>());
  auto batch = std::make_shared<Batch>(co_await gather_pages(sync, peer, stop.pages, since, most));
  while (true) {
    const std::uint64_t asked = since;
    if (batch->err && batch->since == asked && batch->entries.empty() && !batch->last) {
      // Nothing came: nothing to take in.
      co_await fetch_taken(sync, peer, std::exchange(fetching, {}));
      if (unsettled) {
        auto settling = settle_then_record(sync, writes, peer.id, *std::exchange(unsettled, std::nullopt));
        co_await std::move(settling);
      }
      update_peer(*sync, *writes, peer.id, PeerChange{.err = *batch->err});
      co_return out;
    }
    auto taking = std::make_shared<Taking>();
    auto next = std::make_shared<std::optional<Batch>>();
    std::vector<asio::awaitable<void>> together;
    together.push_back(take_batch(sync, peer, batch, taking));
    together.push_back(fetch_taken(sync, peer, std::exchange(fetching, {})));
    most = std::min(most * 2, batch_entries);
    if (!batch->err && !batch->last)
      together.push_back(gather_into(sync, peer, stop.pages, batch->since, most, next));
    for (const auto& error : co_await all_of(std::move(together)))
      if (error) std::rethrow_exception(error);
    // This batch's taking in has settled the one before, unless it failed first. Not settled again here:
    // that would wait for this batch's own save.
    if (unsettled && taking->merged) {
      update_peer(*sync, *writes, peer.id, *std::exchange(unsettled, std::nullopt));
    } else if (unsettled) {
      auto settling = settle_then_record(sync, writes, peer.id, *std::exchange(unsettled, std::nullopt));
      co_await std::move(settling);
    }
    out.taken += taking->taken;
    fetching = std::move(taking->fetches);
    if (taking->untaken && !held) held = asked;
    since = batch->since;
    PeerChange change{.cursor = held.value_or(since)};
    if (batch->err) change.err = *batch->err;
    if (batch->err || batch->last) {
      co_await fetch_taken(sync, peer, std::exchange(fetching, {}));
      auto settling = settle_then_record(sync, writes, peer.id, std::move(change));
      co_await std::move(settling);
    } else {
      unsettled = std::move(change);
    }
    if (batch->err) co_return out;
    if (batch->last) {
      out.finished = true;
      co_return out;
    }
    batch = std::make_shared<Batch>(std::move(**next));
  }
}

asio::awaitable<std::uint64_t> visit(std::shared_ptr<sync::Sync> sync, sync::Peer peer, std::shared_ptr<PassWrites> writes) {
  if (!co_await say_hello(sync, peer, writes)) co_return 0;
  auto paged = co_await take_changes(sync, peer, writes);
  if (!paged.finished) co_return paged.taken;
  auto missing = co_await on_sync_pool(sync, [&] { return sync::pending_fetches(*sync); });
  if (missing) co_await fetch_files(sync, peer, std::make_shared<Fetches>(InlineData{}, std::move(*missing)));
  (void)co_await on_sync_pool(sync, [&] {
    sync::save_index(*sync);
    return true;
  });
  update_peer(*sync, *writes, peer.id, PeerChange{.err = "", .get = 0, .last = now_ms()});
  co_return paged.taken;
}

asio::awaitable<void> run_loop(std::shared_ptr<sync::Sync> sync) {
  auto memory = std::make_shared<PassMemory>();
  bool go = sync->serving;
  while (true) {
    if (go) co_await sync_pass(sync, memory);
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
        if (chat.is_string())
          sync.busy_elsewhere.insert_or_assign(std::string(chat.get_string()),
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
  auto writes = std::make_shared<PassWrites>();
  auto taken = co_await visit(sync, std::move(peer), writes);
  PassMemory memory;
  save_pass_writes(*sync, *writes, memory);
  co_return taken;
}

asio::awaitable<void> sync_pass(std::shared_ptr<sync::Sync> sync, std::shared_ptr<PassMemory> memory) {
  sync->running = true;
  emit(*sync, "sync", running_news(true));
  bool full = sync->scan_now.exchange(false);
  auto scanned = co_await on_sync_pool(sync, [&] { return sync::scan_changes(*sync, full); });
  std::vector<sync::Peer> peers;
  {
    std::lock_guard hold(sync->device_list_lock);
    for (const auto& p : sync->device_list.peers)
      if (p.kind != "browser" && p.may.sync) peers.push_back(p);
  }
  std::uint64_t total = 0;
  auto writes = std::make_shared<PassWrites>();
  for (auto& peer : peers) total += co_await visit(sync, std::move(peer), writes);
  save_pass_writes(*sync, *writes, *memory);
  // What came in, or what the scan noted here, is news for the others.
  if (total > 0 || (scanned && *scanned)) sync::poke_peers(*sync);
  sync->running = false;
  emit(*sync, "sync", running_news(false));
}

void sync_loop(const std::shared_ptr<sync::Sync>& sync) {
  auto app = app_of(*sync);
  if (!app) return;
  sync->poke_one = [&io = app->runtime.io()](const sync::Peer& peer) {
    asio::co_spawn(io, poke_peer(peer), asio::detached);
  };
  asio::co_spawn(app->runtime.io(), run_loop(sync), asio::detached);
}

}  // namespace corvella::far
