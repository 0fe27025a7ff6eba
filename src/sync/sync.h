#pragma once
// The sync state: this computer's device list and change index, each under its own lock, and the small
// run-time pieces that the chat list, the network server and the sync loop share. Made once by
// start_sync in the set-up step and never replaced.
//
// Lock order, for code that holds more than one: chat_list_lock, index_lock, seen_keys_lock,
// device_list_lock. Every other lock is held alone, and none across an asynchronous wait.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store.h"
#include "util/http.h"
#include "util/json.h"
#include "util/oneshot.h"
#include "util/spliced.h"

namespace corvella {
struct Application;
}

namespace corvella::sync {

class IndexStore;
struct PendingSave;

using KeySet = std::set<std::string, std::less<>>;

// A new random version-4 UUID, lower-case with hyphens: a device id, a split chat's id.
std::string new_uuid();

// What this computer says it runs, at pairing.
inline constexpr std::string_view this_os = "linux";

// What a paired device may do here.
struct May {
  bool remote = false;  // see and use the chats here
  bool sync = true;     // chats, rules, skills and memory files stay alike (computers only)
  bool work = false;    // its chats may run their answers here (computers only)
  bool operator==(const May&) const = default;
};

// {"remote", "sync", "work"}, in that order: the form of every answer that shows a device's rights.
json::object may_json(const May& may);

// One paired device: a phone or browser page (kind "browser") or another computer (any other kind).
struct Peer {
  std::string id, name, kind, os;
  May may;
  std::int64_t added = 0, seen = 0;  // seconds since 1970; 0 for never
  std::vector<std::string> web;      // digests of tokens handed to browser pages on this device's ticket
  std::string addr;                  // a computer's host, or host:port
  std::string out;                   // the token this computer presents to it, in the clear in memory only
  std::string inh;                   // sha256_hex of the token it presents here; never the token
  // Computers only.
  std::uint64_t cursor = 0;  // its index, taken up to here
  std::uint64_t sent = 0;    // this index, taken by it up to here
  std::int64_t last = 0;     // ms of the last pass that ended well
  std::string err;           // the last failed pass
  std::uint64_t get = 0;     // changes it said it has waiting for us
  bool ok = false;
  std::vector<std::string> pages;  // the origins of its own phone page, as it said them
  bool operator==(const Peer&) const = default;
};

// One synced folder.
struct Place {
  std::string path;
  bool on = false, full = false;
  bool operator==(const Place&) const = default;
};

// devices.json.
struct Cfg {
  std::string id, name;
  std::vector<Peer> peers;
  std::map<std::string, Place, std::less<>> places;  // by folder id
  bool brain = true;
  json::array kept;
  bool on = false;     // devices may connect
  bool moved = false;  // the older phone list has been taken over
  bool operator==(const Cfg&) const = default;
};

// One entry of the change index. Keys: "c/<chat>", "m/<chat>/<message>", "s/<setting>", "f/<folder>",
// "x/<area>/<relative path>" with the areas "s" (data folder), "u" (home) and "f:<folder id>".
struct Item {
  std::int64_t at = 0;  // ms when recorded
  std::string dev, dn;  // the recording computer's id and name
  std::uint64_t seq = 0;
  std::string h;  // short_hash of the content; empty for a deletion
  bool gone = false;
  std::optional<json::value> v;   // the content of chats, messages and settings
  std::vector<std::string> hist;  // a file's version hashes, oldest first
  std::uint64_t size = 0;
  bool away = false;  // from another computer, its file not yet here
  std::uint64_t mt = 0;
  std::optional<std::string> src, after;
  std::int64_t made = 0;
  std::string by;
  bool operator==(const Item&) const = default;
};

// The change index, whole in memory. Every change goes through put or erase, which keep the number map
// and the keys the store has still to take; `items` is read directly.
struct Index {
  std::uint64_t seq = 0;  // the last number given out
  using Items = std::map<std::string, Item, std::less<>>;
  Items items;
  // Each entry's number to its place in `items`, so that the entries after a cursor are a range, gone
  // through without a lookup each. Numbers given twice (only a hand-made old file has them) are kept in
  // key order. An entry leaves `items` only through erase, which takes its number out first.
  std::multimap<std::uint64_t, Items::iterator> by_seq;
  // Keys whose entry changed or went since the store last took them.
  KeySet unsaved;
  // The index's number as the store last took it. Entries above it are not shown to a peer yet: a crash
  // before the store took them would give their numbers out again.
  std::uint64_t saved = 0;
  // An entry's value (a chat's title, a message's text) left the index since the store last took it: a
  // deletion mark took its place, or the entry went. The store's next save rewrites its file, so that no
  // page of it keeps the words.
  bool forgot = false;

  Index() = default;
  // Moved, never copied: a copy's number map would still name the places of the entries copied from.
  Index(Index&&) = default;
  Index& operator=(Index&&) = default;
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  ~Index() = default;

  // Puts the entry under the key as it is (its number included), replacing what was there.
  void put(std::string key, Item item);
  // The same where `at` is items.lower_bound(key), which the caller has already looked up.
  void put_at(Items::iterator at, std::string key, Item item);
  // Takes the entry out of the index and, at the next save, out of the store; false when there was none.
  bool erase(std::string_view key);
  // The entry's local bookkeeping ("away", "mt", "size") changed under the same number: the store takes
  // it again at the next save.
  void touch(std::string_view key);
  // Makes the number map from the entries again, after `items` was filled directly (a parsed file).
  void renumber();
  // The entries and the number: what the index says, not how far it was saved.
  bool operator==(const Index& o) const { return seq == o.seq && items == o.items; }
};

// Where one chat's text lies in the chat list, and what it was made from: the index's view of the chat
// (`head`, the chat without its messages, as text) and of its messages (their numbers, in key order,
// deletions included).
struct KeptChatPlace {
  std::string head;
  std::vector<std::uint64_t> seqs;
  Span span;  // where the chat lies in the "chats" section as last written
};

// The sync loop's wake-up. A notification given while nobody waits is kept (one, however many come) and
// ends the next wait at once.
class Wake {
 public:
  void notify();
  // True when notified, false when `limit` passed first.
  asio::awaitable<bool> wait(std::chrono::milliseconds limit);

 private:
  std::mutex lock_;
  bool stored_ = false;
  std::shared_ptr<OneShot<bool>> waiting_;
};

// The paired computer on which a chat is answering now.
struct BusyElsewhere {
  std::string device, name;
  bool operator==(const BusyElsewhere&) const = default;
};

// Hands the saved device list's peers on (to the list of the user's Macs); set at start-up only.
using PeersSaved = std::function<void(const std::vector<Peer>&)>;

struct Sync {
  std::filesystem::path data_folder;
  std::optional<std::filesystem::path> home;  // none in a hidden run
  // Asks one paired computer for a pass, without waiting; handed down at set-up by the sync loop.
  std::function<void(const Peer&)> poke_one;
  StoreHandle store;

  std::mutex device_list_lock;
  Cfg device_list;
  std::mutex index_lock;
  Index index;
  // Where the index is kept on disk (under index_lock); none when it could not be opened, and then
  // nothing recorded in this run is shown to a peer.
  std::shared_ptr<IndexStore> index_store;
  // A new data folder's store, made by the first save rather than at start-up, which then writes nothing.
  std::optional<std::filesystem::path> index_store_to_make;
  // A save that write_index_after left writing (under index_lock): every other use of the store settles
  // it first. After index_store, so that it is gone first: its write is waited for.
  std::shared_ptr<PendingSave> index_pending;
  std::mutex seen_keys_lock;
  KeySet seen_keys;  // "c/<chat>" and "m/<chat>/<message>" that this computer's pages held in this run
  std::mutex busy_here_lock;
  std::set<std::string, std::less<>> busy_here;  // chat ids answered here
  std::mutex busy_elsewhere_lock;
  std::map<std::string, BusyElsewhere, std::less<>> busy_elsewhere;  // chat id to the answering computer
  std::mutex app_handle_lock;
  std::weak_ptr<Application> app_handle;  // set once by the set-up step
  Wake wake;
  std::mutex last_scan_lock;
  std::optional<std::chrono::steady_clock::time_point> last_scan;
  std::mutex listen_addr_lock;
  std::optional<asio::ip::tcp::endpoint> listen_addr;  // where the network server listens
  std::mutex chat_list_lock;  // serialises all work on the chat list
  // Where each chat lies in the list as the last write of it left it, so that a chat that did not
  // change is not made again, and that file (under chat_list_lock).
  std::map<std::string, KeptChatPlace, std::less<>> kept_chats;
  std::optional<WrittenFile> list_written;
  // A write of the list from the index still on its way (under chat_list_lock), while the next batch is
  // taken in: it gives the file as written, or nothing when it failed. Every other use of the list's file
  // here waits for it first, and the store's save of the batch waits for it too, so that the store never
  // holds entries that the list on disk has not taken yet.
  std::shared_future<std::optional<WrittenFile>> list_writing;
  std::atomic<bool> running{false};
  std::atomic<bool> serving{false};
  std::atomic<bool> scan_now{true};

  // The one-time copy of "chats.json" is read and on its way to the disk; shared with that copy, which
  // may finish after the state has gone.
  std::shared_ptr<std::atomic<bool>> copy_on_its_way = std::make_shared<std::atomic<bool>>(false);
  // Under the device-list lock: the bytes of a damaged devices.json not yet kept aside. The file is not
  // written over until they are.
  std::optional<std::string> devices_not_kept;
  PeersSaved peers_saved;
  // The last news of chats taken in from a paired computer, on its way to the page (under
  // chat_list_lock): the next news waits for it, so that the page hears them in order. Last, so that it
  // is gone first: its thread is waited for.
  std::shared_future<void> telling;
};

// Never fails: a damaged or missing file gives a new identity or an empty index (the damaged file is
// kept aside as "<name> damaged <ms>.json" first). Takes over the older phone list once, and writes
// devices.json and the emptied "devices" section at every start.
std::shared_ptr<Sync> start_sync(const std::filesystem::path& data_folder, StoreHandle store,
                                 PeersSaved peers_saved = {});

// This computer's id and name, copied under the device-list lock.
std::pair<std::string, std::string> this_device(Sync& sync);

// The bytes the index knows of one file area ("s", "u", "f:<id>"), deletions left out; with `held_here`,
// files not fetched here yet are left out too.
std::uint64_t area_size(Sync& sync, std::string_view area, bool held_here = false);

// A stored "out": "locked:" + base64 of the locked token gives the token, or empty when it does not
// unlock; any other text is a token an older version wrote in the clear.
std::string unlock_prefixed_value(std::string_view text);

// The caller holds device_list_lock. Writes devices.json whole (the tokens locked) and hands the peers
// on; a failed write is dropped.
void save_devices(Sync& sync);

// The caller holds index_lock. Hands the store the entries that changed since it last took them, with
// the index's number, in one durable write; nothing when nothing changed. A failed write leaves them
// to the next save, and shown to no peer until then.
void write_index(Sync& sync);
// The caller holds chat_list_lock and index_lock. `work` runs first, while a save that an earlier call
// left writing goes on (both wait for the disk); then everything unsaved, what `work` changed too, goes to
// the store, which writes on after the caller lets go of index_lock, once a list write that `work` left on
// its way is done. Its entries are shown to a peer only once it is settled and the store took them. No
// log is folded.
void write_index_after(Sync& sync, const std::function<void()>& work);
// The caller holds index_lock. Waits for the save write_index_after left writing, if any: the store took
// its entries and they are shown, or they are left unsaved for the next save. write_index settles first.
void settle_index(Sync& sync);

// The index's two writers; the caller holds index_lock. Each gives the item the index's next number.
// record_change stamps a change made here with this computer's id and name and an "at" that never goes
// back for the key; accept_item keeps a peer's stamps.
void record_change(Sync& sync, std::string key, Item item);
void accept_item(Sync& sync, std::string key, Item item);
// The same where `at` is sync.index.items.lower_bound(key).
void accept_item_at(Sync& sync, Index::Items::iterator at, std::string key, Item item);

// Takes index_lock around write_index. A task for the blocking pool: it waits for the disk.
void save_index(Sync& sync);

// Device tokens. A token matches a stored digest of 64 (or only the first 32) hex digits of its
// sha256_hex, compared in constant time; tokens under 32 bytes never match.
bool token_matches_hash(std::string_view stored, std::string_view token);
// The token of the first "authorization" header that reads "Bearer <token>".
std::optional<std::string> bearer_token(const http::Headers& headers);
// The same of one "authorization" header's value.
std::optional<std::string_view> bearer_token(std::string_view authorization);
// The value of "corvella_device" in one "cookie" header value.
std::optional<std::string> device_cookie(std::string_view cookie);
// The device that sent a request: its cookie, its WebSocket sub-protocol token (the item after
// "corvella"), or its bearer token, against each device's own digest and its `web` digests. A copy.
std::optional<Peer> find_device_for_request(Sync& sync, const http::Headers& headers);
// The paired computer (never a "browser") whose own digest the token matches. A copy.
std::optional<Peer> find_computer_by_token(Sync& sync, std::string_view token);

// What the network side asks of the index.
// Entries after `since` that another device than `device` recorded.
std::uint64_t count_changes_since(Sync& sync, std::uint64_t since, std::string_view device);
// A page of entries after `since`: {"items", "next", "more"}, as the text sent and as its value.
std::string serve_changes_text(Sync& sync, std::uint64_t since, std::uint64_t limit);
json::object serve_changes(Sync& sync, std::uint64_t since, std::uint64_t limit);
struct FilePart {
  std::string bytes;
  std::uint64_t size = 0;  // the whole file's
};
std::optional<FilePart> serve_file(Sync& sync, std::string_view key, std::string_view hash, std::uint64_t from);
// Asks the paired computers that may sync for a pass, while the network server listens.
void poke_peers(Sync& sync);
// The file scan of a pass, and the settings that travel; `now` looks at the disk whatever the last
// scan's time. True when it recorded a change.
bool scan_changes(Sync& sync, bool now);
// One element of a received changes page: its key, its entry, and the file's whole content in base64
// when it came along.
struct ChangeEntry {
  std::string key;
  Item item;
  std::optional<std::string> data;
};
// What a page took in: how many entries, and the files whose contents are to fetch.
struct Merged {
  std::uint64_t taken = 0;
  std::vector<std::pair<std::string, Item>> fetch;
  // Settings that won but could not be written, because the settings section could not be read: the
  // page is to be asked for again by a later pass.
  bool untaken = false;
  // The page's news of the chats taken in, told on a thread of its own while the caller goes on, after
  // the news of the batches before; nothing to wait for when no chat changed.
  std::shared_future<void> told;
};
// Takes in a page of entries from the paired computer `from` (its id and name are read), with the
// rights the device list gives it when the page is taken in. A save that an earlier call left writing is
// settled before it returns; this page's own may still be writing (write_index_after).
Merged merge_incoming(Sync& sync, std::vector<ChangeEntry> entries, const Peer& from);
// The computer a page came from: its name, and whether it may do work here.
struct Sender {
  std::string_view name;
  bool work = false;
};
// Whether an incoming item wins over the local one under its key: a later `at`, or the same `at` and a
// greater `dev` byte by byte; with no local item it always does.
bool is_newer(const Item& incoming, const Item* local);
// Takes in one "x/" entry from `sender` against the local item under its key (none
// when the index has none); appends the files whose contents are to fetch and gives the count taken
// (1 or 0).
std::uint64_t apply_file_item(Sync& sync, const ChangeEntry& entry, const Item* local, const Sender& sender,
                              std::vector<std::pair<std::string, Item>>& fetch);
// Entries from other computers whose files are not here yet and have a place here: the first 5,000 in
// key order.
std::vector<std::pair<std::string, Item>> pending_fetches(Sync& sync);
// Where a file entry's key lives on this computer, or nothing when it has no place here.
std::optional<std::filesystem::path> plan_item(Sync& sync, std::string_view key);
// Puts a fetched file in place; the failure is a sentence.
Result<> install_fetched_file(Sync& sync, std::string_view key, const Item& item, const std::filesystem::path& file);
// A fetched file's bytes, gathered at `file`, for the entry `key`.
struct FetchedFile {
  std::string key;
  Item item;
  std::filesystem::path file;
};
// Puts many fetched files in place as install_fetched_file does each, with one take of the index lock
// for all of them and one flush of each folder they went to; each file's outcome, in order.
std::vector<Result<>> install_fetched_files(Sync& sync, const std::vector<FetchedFile>& files);

}  // namespace corvella::sync
