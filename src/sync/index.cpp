// The change index: its entries in memory with a map from number to key, and its store on disk, which
// takes only what changed. Opening it takes over an index.json of an older version once.
#include <algorithm>
#include <future>
#include <system_error>

#include "sync/index_store.h"
#include "sync/records.h"
#include "sync/sync.h"
#include "util/folder.h"
#include "util/safe.h"
#include "util/spliced.h"
#include "util/time.h"

namespace corvella::sync {

namespace fs = std::filesystem;

namespace {

void drop_number(std::multimap<std::uint64_t, Index::Items::iterator>& by_seq, Index::Items::iterator entry) {
  auto [from, to] = by_seq.equal_range(entry->second.seq);
  for (auto it = from; it != to; ++it)
    if (it->second == entry) {
      by_seq.erase(it);
      return;
    }
}

// The file moved aside under a name with the time in it, so that nothing reads it as the index again.
// Moved, never copied: an older version started later finds no index and numbers afresh above every
// cursor its peers hold.
bool move_aside(const fs::path& file, std::string_view why, std::string_view ending) {
  fs::path to = file.parent_path() / ("index " + std::string(why) + " " + std::to_string(now_ms()) + std::string(ending));
  std::error_code ec;
  fs::rename(file, to, ec);
  return !ec;
}

// A damaged store is moved aside with its journal files; true when nothing of it is left in place.
bool move_store_aside(const fs::path& file) {
  std::string stamp = std::to_string(now_ms());
  bool moved = true;
  for (std::string_view end : {"", "-wal", "-shm"}) {
    fs::path from = file.string() + std::string(end);
    std::error_code ec;
    if (!fs::exists(from, ec)) continue;
    fs::rename(from, file.parent_path() / ("index damaged " + stamp + ".sqlite3" + std::string(end)), ec);
    moved = moved && !ec;
  }
  return moved;
}

std::optional<std::string> read_old_index(const fs::path& file) {
  auto read = tools::read_file_if_there(file, std::uintmax_t(1) << 31, "index.json");
  if (!read || !*read) return std::nullopt;
  return std::move(**read);
}

// Every entry of the index and its number into a new store, before the old file is moved aside.
bool take_over_old_index(Sync& sync, const fs::path& old_file) {
  auto bytes = read_old_index(old_file);
  if (!bytes) return false;
  auto index = parse_index(*bytes);
  if (!index) {
    move_aside(old_file, "damaged", ".json");
    return false;
  }
  sync.index = std::move(*index);
  sync.index.renumber();
  for (const auto& [key, item] : sync.index.items) sync.index.unsaved.insert(key);
  if (!sync.index_store) {
    // Nowhere to take it: it is read as the index, and stays where it is.
    sync.index.unsaved.clear();
    sync.index.saved = sync.index.seq;
    return true;
  }
  write_index(sync);
  if (sync.index.saved == sync.index.seq && sync.index.unsaved.empty()) move_aside(old_file, "taken into the store", ".json");
  return true;
}

}  // namespace

void Index::put(std::string key, Item item) {
  auto at = items.lower_bound(key);
  put_at(at, std::move(key), std::move(item));
}

void Index::put_at(Items::iterator at, std::string key, Item item) {
  if (at != items.end() && at->first == key) {
    drop_number(by_seq, at);
    forgot = forgot || (at->second.v && !item.v);
    at->second = std::move(item);
  } else {
    at = items.emplace_hint(at, key, std::move(item));
  }
  // A new entry's number is the highest most often: it goes at the end at once.
  by_seq.emplace_hint(by_seq.end(), at->second.seq, at);
  unsaved.insert(std::move(key));
}

bool Index::erase(std::string_view key) {
  auto it = items.find(key);
  if (it == items.end()) return false;
  drop_number(by_seq, it);
  forgot = forgot || it->second.v.has_value();
  unsaved.emplace(key);
  items.erase(it);
  return true;
}

void Index::touch(std::string_view key) {
  if (items.contains(key)) unsaved.emplace(key);
}

void Index::renumber() {
  by_seq.clear();
  for (auto it = items.begin(); it != items.end(); ++it) by_seq.emplace(it->second.seq, it);
}

bool open_index(Sync& sync, const fs::path& sync_folder) {
  const fs::path file = sync_folder / "index.sqlite3", old_file = sync_folder / "index.json";
  std::error_code ec;
  if (!fs::exists(file, ec) && !fs::exists(old_file, ec)) {
    sync.index_store_to_make = file;
    return false;
  }
  bool damaged = false;
  auto store = IndexStore::open(file, &damaged);
  if (!store && damaged && move_store_aside(file)) store = IndexStore::open(file);
  if (store) sync.index_store = std::move(*store);

  if (sync.index_store) {
    auto holds = sync.index_store->holds_index();
    if (holds && *holds) {
      auto loaded = sync.index_store->load();
      if (loaded) {
        sync.index = std::move(*loaded);
        // A copy left by a take-over that stopped before moving it.
        if (fs::exists(old_file, ec)) move_aside(old_file, "taken into the store", ".json");
        return true;
      }
      damaged = sync.index_store->damaged();
      sync.index_store.reset();
      if (!damaged) return false;  // not readable now: left as it is, and this run keeps no index
      if (move_store_aside(file))
        if (auto fresh = IndexStore::open(file)) sync.index_store = std::move(*fresh);
    } else if (!holds) {
      sync.index_store.reset();
    }
  }
  return take_over_old_index(sync, old_file);
}

namespace {

// What a save hands the store: the rows of the entries that changed, and the index's number then.
struct Save {
  std::vector<StoredRow> rows;
  std::uint64_t seq = 0;
  bool forgot = false;
};

// The caller holds index_lock. The rows of what changed since the store last took it, made on several
// threads (a first sync's batch holds tens of thousands), and the index left with nothing unsaved; none
// when there is no store.
std::optional<Save> begin_save(Sync& sync) {
  Index& index = sync.index;
  if (!sync.index_store && sync.index_store_to_make) {
    if (auto made = IndexStore::open(*sync.index_store_to_make)) sync.index_store = std::move(*made);
    sync.index_store_to_make.reset();
  }
  if (!sync.index_store) return std::nullopt;
  Save save{.rows = std::vector<StoredRow>(index.unsaved.size()), .seq = index.seq, .forgot = index.forgot};
  std::vector<const std::string*> keys;
  keys.reserve(index.unsaved.size());
  for (const auto& key : index.unsaved) keys.push_back(&key);
  in_parts(keys.size(), 4096, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      save.rows[i].first = *keys[i];
      auto it = index.items.find(*keys[i]);
      if (it == index.items.end()) continue;
      std::string body;
      append_item(body, it->second);
      save.rows[i].second = std::move(body);
    }
  });
  index.unsaved.clear();
  index.forgot = false;
  return save;
}

// The caller holds index_lock. A save the store took shows its entries to peers; one it did not take
// leaves them unsaved again, for the next save.
void end_save(Sync& sync, Save& save, bool stored) {
  Index& index = sync.index;
  if (stored) {
    index.saved = std::max(index.saved, save.seq);
    return;
  }
  for (auto& row : save.rows) index.unsaved.insert(std::move(row.first));
  index.forgot = index.forgot || save.forgot;
}

bool store_save(IndexStore& store, const Save& save) { return store.write(save.rows, save.seq, save.forgot).has_value(); }

bool has_unsaved(const Index& index) { return !index.unsaved.empty() || index.seq != index.saved; }

void write_unsaved(Sync& sync) {
  auto save = begin_save(sync);
  if (save) end_save(sync, *save, store_save(*sync.index_store, *save));
}

}  // namespace

// A save whose store write goes on after its caller let go of index_lock.
struct PendingSave {
  Save save;
  std::future<bool> stored;  // destroyed first: the write is waited for before its rows go
};

void settle_index(Sync& sync) {
  auto pending = std::exchange(sync.index_pending, nullptr);
  if (pending) end_save(sync, pending->save, pending->stored.get());
}

void write_index(Sync& sync) {
  settle_index(sync);
  if (!has_unsaved(sync.index)) {
    // A save with nothing to write is a quiet moment to fold the log that earlier saves left.
    if (sync.index_store) sync.index_store->fold_log();
    return;
  }
  write_unsaved(sync);
}

void write_index_after(Sync& sync, const std::function<void()>& work) {
  work();
  settle_index(sync);
  if (!has_unsaved(sync.index)) return;
  auto save = begin_save(sync);
  if (!save) return;
  auto pending = std::make_shared<PendingSave>();
  pending->save = std::move(*save);
  // After the list that holds this save's chats, if `work` left one on its way.
  auto listed = sync.list_writing;
  try {
    // The store is only this save's to use until it is settled: every other use settles it first.
    pending->stored = std::async(std::launch::async, [store = sync.index_store, p = pending.get(), listed] {
      if (listed.valid()) listed.wait();
      return store_save(*store, p->save);
    });
  } catch (const std::system_error&) {
    // No thread to write on: written here.
    if (listed.valid()) listed.wait();
    end_save(sync, pending->save, store_save(*sync.index_store, pending->save));
    return;
  }
  sync.index_pending = std::move(pending);
}

void save_index(Sync& sync) {
  std::lock_guard hold(sync.index_lock);
  write_index(sync);
}

}  // namespace corvella::sync
