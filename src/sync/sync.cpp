/*
 * Loads the sync state at start, saves the device list, numbers the entries of the change index
 * and finds the paired device behind a token. start_sync settles the device list first, because
 * how the index starts depends on whether that list read well, and saves at the end. From then on
 * everything works on one shared Sync: look-ups take the lock they need themselves, while the
 * functions that write the list or the index rely on their caller to hold it. Tokens are compared
 * only through their SHA-256 digests.
 */
#include "sync/sync.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "platform/computer_lock.h"
#include "sync/index_store.h"
#include "sync/records.h"
#include "store/settings.h"
#include "util/folder.h"
#include "util/safe.h"
#include "util/secret.h"
#include "util/text.h"
#include "util/time.h"

namespace corvella::sync {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t file_limit = std::uintmax_t(1) << 31;

// The computer's name: COMPUTERNAME where a user set it, else the host name. Only a new list gets it:
// the name a list holds stays.
std::string new_device_name() {
  const char* set = std::getenv("COMPUTERNAME");
  std::string name = set && is_valid_utf8(set) ? set : "";
  if (name.empty()) {
    char host[256] = {};
    // The buffer starts as zeros and its last byte is never offered, so even a host name cut short
    // ends in a zero.
    if (::gethostname(host, sizeof host - 1) == 0 && is_valid_utf8(host)) name = host;
  }
  return name.empty() ? "This computer" : name;
}

fs::path sync_folder(const fs::path& data) { return data / "sync"; }

// The whole file; nothing when it is missing or does not read.
std::optional<std::string> read_sync_file(const fs::path& path) {
  auto read = tools::read_file_if_there(path, file_limit, path.filename().string());
  if (!read || !*read) return std::nullopt;
  return std::move(**read);
}

// A sync file that does not parse, copied beside itself before anything writes over it.
bool keep_damaged(const fs::path& file, const std::string& bytes) {
  fs::path copy = file.parent_path() / (file.stem().string() + " damaged " + std::to_string(now_ms()) + ".json");
  return tools::write_file_atomic(copy, bytes).has_value();
}

// Whether the file may be written: a damaged one it replaces is kept aside first.
bool may_replace(const fs::path& file, std::optional<std::string>& not_kept) {
  // Bytes wait here only when an earlier copy failed. Each later save tries the copy again, and
  // once it succeeds the bytes are dropped, so the damaged file is set aside once.
  if (!not_kept) return true;
  if (!keep_damaged(file, *not_kept)) return false;
  not_kept.reset();
  return true;
}

// A missing value gives 0, and so does a number held as a double or as unsigned.
std::int64_t whole_or_zero(const json::value* v) { return v && v->is_int64() ? v->get_int64() : 0; }

// The phones of the data store's older "devices" list become peers, once per device list.
void take_over(Cfg& cfg, Store& store) {
  auto remote = setting_value(store, "remote");
  bool remote_on = remote && remote->is_bool() && remote->get_bool();
  // Counted before any phone is added, since both the phones' rights and the main switch below
  // depend on whether the list had peers already.
  std::size_t peers_before = cfg.peers.size();
  for (auto& p : cfg.peers)
    if (p.addr.ends_with(":47821")) p.addr.resize(p.addr.size() - 6);
  auto old = store_read(store, "devices");
  const json::value* list = old ? member(*old, "list") : nullptr;
  if (list && list->is_array()) {
    for (const auto& e : list->get_array()) {
      auto id = text_member(e, "id");
      if (!id || id->empty()) continue;
      // Peers added earlier in this loop are compared too, so an id listed twice comes in once,
      // with its first entry's values.
      bool known = false;
      for (const auto& p : cfg.peers) known = known || p.id == *id;
      if (known) continue;
      Peer p;
      p.id = std::string(*id);
      p.name = std::string(text_member(e, "name").value_or(""));
      p.kind = "browser";
      p.inh = std::string(text_member(e, "hash").value_or(""));
      p.added = whole_or_zero(member(e, "added"));
      p.seen = whole_or_zero(member(e, "seen"));
      // With no peers before and "remote" off, a phone gets the right but `on` below stays false.
      // With peers before, `on` becomes true whatever the setting, so there the phone's own right
      // carries the old "remote" value.
      p.may = May{peers_before == 0 || remote_on, false, false};
      cfg.peers.push_back(std::move(p));
    }
  }
  cfg.on = peers_before != 0 || remote_on;
  cfg.moved = true;
}

bool visible_ascii(std::string_view v) {
  for (char c : v) {
    // Where char is signed, a byte from 0x80 up would be negative; as unsigned it compares above
    // 0x7E and is refused.
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

// Folds only the ASCII letters, so the result does not depend on the locale.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The pointer leads into `headers` and is good only while they live unchanged.
const std::string* first_header(const http::Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) return &v;
  return nullptr;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A stored digest of 64 or 32 digits against the token's full digest, in constant time.
bool digest_matches(std::string_view stored, std::string_view digest) {
  // A peer without a digest stores an empty one. Without this check it would be compared with an
  // empty prefix of the token's digest.
  if (stored.size() != 64 && stored.size() != 32) return false;
  return same_in_constant_time(stored, digest.substr(0, stored.size()));
}

std::optional<std::string> protocol_token(const http::Headers& headers) {
  const std::string* value = first_header(headers, "sec-websocket-protocol");
  if (!value || !visible_ascii(*value)) return std::nullopt;
  std::string_view rest = *value;
  // True once the item just passed was "corvella", which makes the next one the token: "corvella,
  // abc" gives "abc". When "corvella" is the last item, there is no token.
  bool after = false;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view item = trim_blanks(rest.substr(0, comma));
    if (after) return std::string(item);
    after = item == "corvella";
    if (comma == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string new_uuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& byte : b) byte = static_cast<unsigned char>(rd());
  }
  // The high half of byte 6 becomes 4, the version, and the top two bits of byte 8 become 10, the
  // variant: 0xFF turns into 0x4F and 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 0x0F];
  }
  return out;
}

json::object may_json(const May& may) { return {{"remote", may.remote}, {"sync", may.sync}, {"work", may.work}}; }

void Wake::notify() {
  std::shared_ptr<OneShot<bool>> waiting;
  {
    std::lock_guard hold(lock_);
    if (!waiting_) {
      stored_ = true;
      return;
    }
    // Taking the waiter out empties the place, so a second notification before the next wait is
    // stored instead of lost. The waiter is set only after the lock is released.
    waiting = std::move(waiting_);
  }
  waiting->set(true);
}

// There is one place for a waiter, so one wait at a time is expected. The lock is let go before
// the co_await.
asio::awaitable<bool> Wake::wait(std::chrono::milliseconds limit) {
  std::shared_ptr<OneShot<bool>> mine;
  {
    std::lock_guard hold(lock_);
    if (stored_) {
      stored_ = false;
      co_return true;
    }
    mine = make_one_shot<bool>();
    waiting_ = mine;
  }
  auto got = co_await OneShot<bool>::wait(mine, limit);
  {
    std::lock_guard hold(lock_);
    // After a time-out the place must be emptied, or the next notification would go to a wait that
    // has ended. The comparison leaves it alone when notify already took this one out.
    if (waiting_ == mine) waiting_.reset();
  }
  // A notification that came as the limit passed still counts.
  co_return got.has_value() || mine->ready();
}

std::shared_ptr<Sync> start_sync(const fs::path& data_folder, StoreHandle store, PeersSaved peers_saved) {
  fs::path folder = sync_folder(data_folder);
  std::error_code ec;
  fs::create_directories(folder, ec);

  auto s = std::make_shared<Sync>();
  s->data_folder = data_folder;
  s->store = std::move(store);
  s->peers_saved = std::move(peers_saved);

  bool devices_read = false;
  if (auto bytes = read_sync_file(folder / "devices.json")) {
    if (auto cfg = parse_devices(*bytes)) {
      s->device_list = std::move(*cfg);
      devices_read = true;
    } else if (!keep_damaged(folder / "devices.json", *bytes)) {
      // Held in memory, these bytes make save_devices skip the file until a copy of them succeeds.
      s->devices_not_kept = std::move(*bytes);
    }
  }
  if (!devices_read) {
    s->device_list.id = new_uuid();
    s->device_list.name = new_device_name();
  }
  // Runs on a new list as well, after its identity is set; `moved` is saved with the list, so a
  // later start that reads it skips this.
  if (!s->device_list.moved) take_over(s->device_list, *s->store);

  bool index_read = open_index(*s, folder);
  // An index lost beside a device list that read well starts above every number it gave out, so that a
  // peer whose cursor stands high still gets what is recorded from now on.
  if (!index_read && devices_read) s->index.seq = static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms(), 0));

  if (!std::getenv("CORVELLA_HIDDEN")) {
    if (const char* home = std::getenv("HOME")) s->home = fs::path(home);
  }

  {
    // Nobody else has the state yet, but save_devices expects its caller to hold this lock.
    std::lock_guard hold(s->device_list_lock);
    save_devices(*s);
  }
  (void)store_write(*s->store, "devices", json::object{{"list", json::array()}});
  return s;
}

std::pair<std::string, std::string> this_device(Sync& sync) {
  std::lock_guard hold(sync.device_list_lock);
  return {sync.device_list.id, sync.device_list.name};
}

std::uint64_t area_size(Sync& sync, std::string_view area, bool held_here) {
  // The closing slash keeps areas apart: "x/f:1/" does not match "x/f:12/a". Keys with one prefix
  // lie together in the sorted map, so the walk can end at the first that differs.
  std::string prefix = "x/" + std::string(area) + "/";
  std::lock_guard hold(sync.index_lock);
  std::uint64_t total = 0;
  for (auto it = sync.index.items.lower_bound(prefix); it != sync.index.items.end() && it->first.starts_with(prefix);
       ++it)
    if (!it->second.gone && !(held_here && it->second.away)) total += it->second.size;
  return total;
}

std::string unlock_prefixed_value(std::string_view text) {
  if (!text.starts_with("locked:")) return std::string(text);
  auto bytes = base64_decode(text.substr(7));
  if (!bytes) return "";
  auto plain = platform::computer_lock(*bytes, false);
  if (!plain || !is_valid_utf8(*plain)) return "";
  return std::move(*plain);
}

void save_devices(Sync& sync) {
  // The peers are handed on even when the file below may not be written yet.
  if (sync.peers_saved) sync.peers_saved(sync.device_list.peers);
  fs::path file = sync_folder(sync.data_folder) / "devices.json";
  if (!may_replace(file, sync.devices_not_kept)) return;
  (void)tools::write_file_atomic(file, devices_text(sync.device_list));
}

void record_change(Sync& sync, std::string key, Item item) {
  // The caller holds index_lock and this takes device_list_lock, which is the agreed order. A
  // caller already holding device_list_lock would lock it twice.
  auto [id, name] = this_device(sync);
  item.dev = std::move(id);
  item.dn = std::move(name);
  item.seq = ++sync.index.seq;
  std::int64_t now = now_ms();
  auto it = sync.index.items.find(key);
  // Keeps a change made here newer than the entry it replaces even if the clock went back: with
  // 5000 stored and the clock at 4990, the new entry gets 5001.
  item.at = it == sync.index.items.end() ? now : std::max(now, it->second.at + 1);
  sync.index.put(std::move(key), std::move(item));
}

void accept_item(Sync& sync, std::string key, Item item) {
  // Only the number is new, as it counts in this computer's own index and puts the entry after
  // every cursor that peers hold here. "at" and "dev" stay, so computers comparing the entry with
  // is_newer see the same stamps.
  item.seq = ++sync.index.seq;
  sync.index.put(std::move(key), std::move(item));
}

void accept_item_at(Sync& sync, Index::Items::iterator at, std::string key, Item item) {
  // `at` must come from the same hold of index_lock, with no change to the entries in between.
  item.seq = ++sync.index.seq;
  sync.index.put_at(at, std::move(key), std::move(item));
}

bool token_matches_hash(std::string_view stored, std::string_view token) {
  if (token.size() < 32) return false;
  return digest_matches(stored, sha256_hex(token));
}

std::optional<std::string> bearer_token(const http::Headers& headers) {
  // Only the first such header counts; when it does not read as a bearer token, a second is not
  // tried.
  const std::string* value = first_header(headers, "authorization");
  if (!value) return std::nullopt;
  auto token = bearer_token(std::string_view(*value));
  if (!token) return std::nullopt;
  return std::string(*token);
}

// The result is a view into the argument, which is why the overload for headers returns a copy.
// "Bearer " must match in case.
std::optional<std::string_view> bearer_token(std::string_view authorization) {
  if (!visible_ascii(authorization) || !authorization.starts_with("Bearer ")) return std::nullopt;
  return authorization.substr(7);
}

std::optional<std::string> device_cookie(std::string_view cookie) {
  constexpr std::string_view name = "corvella_device=";
  while (true) {
    std::size_t semi = cookie.find(';');
    // For the last piece `semi` is npos and substr takes all that is left. Trimming removes the
    // blank after a semicolon: "a=1; corvella_device=abc" gives "abc".
    std::string_view piece = trim_white_space(cookie.substr(0, semi));
    if (piece.starts_with(name)) return std::string(piece.substr(name.size()));
    if (semi == std::string_view::npos) return std::nullopt;
    cookie.remove_prefix(semi + 1);
  }
}

std::optional<Peer> find_device_for_request(Sync& sync, const http::Headers& headers) {
  // Tried in this order: cookie, sub-protocol, bearer. A token that matches no device does not end
  // the search, so an outdated cookie still lets a good bearer token through.
  std::optional<std::string> candidates[3];
  for (const auto& [n, v] : headers) {
    if (!same_name(n, "cookie") || !visible_ascii(v)) continue;
    candidates[0] = device_cookie(v);
    if (candidates[0]) break;
  }
  candidates[1] = protocol_token(headers);
  candidates[2] = bearer_token(headers);
  for (const auto& token : candidates) {
    if (!token || token->size() < 32) continue;
    // Hashed before the lock is taken, which is then held only for the comparisons.
    std::string digest = sha256_hex(*token);
    std::lock_guard hold(sync.device_list_lock);
    for (const auto& p : sync.device_list.peers) {
      bool match = digest_matches(p.inh, digest);
      for (const auto& w : p.web) match = match || digest_matches(w, digest);
      if (match) return p;
    }
  }
  return std::nullopt;
}

std::optional<Peer> find_computer_by_token(Sync& sync, std::string_view token) {
  if (token.size() < 32) return std::nullopt;
  std::string digest = sha256_hex(token);
  std::lock_guard hold(sync.device_list_lock);
  for (const auto& p : sync.device_list.peers)
    if (p.kind != "browser" && digest_matches(p.inh, digest)) return p;
  return std::nullopt;
}

std::uint64_t count_changes_since(Sync& sync, std::uint64_t since, std::string_view device) {
  std::lock_guard hold(sync.index_lock);
  std::uint64_t n = 0;
  const Index& index = sync.index;
  // Begins just after `since` and ends at the last number the store took: with `since` 10 and
  // `saved` 12, entries 11 and 12 are looked at and 13 is not.
  for (auto it = index.by_seq.upper_bound(since); it != index.by_seq.end() && it->first <= index.saved; ++it)
    n += it->second->second.dev != device;
  return n;
}

void poke_peers(Sync& sync) {
  if (!sync.serving || !sync.poke_one) return;
  // Copied so that poke_one runs without the lock. The caller must not hold device_list_lock here.
  std::vector<Peer> peers;
  {
    std::lock_guard hold(sync.device_list_lock);
    for (const auto& p : sync.device_list.peers)
      if (p.kind != "browser" && p.may.sync) peers.push_back(p);
  }
  for (const auto& p : peers) sync.poke_one(p);
}

bool is_newer(const Item& incoming, const Item* local) {
  if (!local) return true;
  if (incoming.at != local->at) return incoming.at > local->at;
  // At equal times the greater id wins, so two computers that swap entries settle on the same one:
  // of "a1" and "b2", both keep "b2". An entry with the same time and id is not newer, so
  // receiving it again changes nothing.
  return std::string_view(incoming.dev) > std::string_view(local->dev);
}

}  // namespace corvella::sync
