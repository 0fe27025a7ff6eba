#include "sync/index_store.h"

#include <sqlite3.h>
#include <zstd.h>

#include <atomic>
#include <memory>

#include "sync/records.h"
#include "util/spliced.h"

namespace corvella::sync {

namespace fs = std::filesystem;

namespace {

std::string store_error(sqlite3* db, std::string_view doing) {
  return "The sync index could not be " + std::string(doing) + ": " + (db ? sqlite3_errmsg(db) : "out of memory") + ".";
}

bool is_damage(sqlite3* db) {
  int code = db ? sqlite3_errcode(db) : SQLITE_NOMEM;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// A statement run once, with no rows wanted.
bool run(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Steps a statement to its end and resets it, its bindings cleared.
bool step_done(sqlite3_stmt* st) {
  int rc = sqlite3_step(st);
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  return rc == SQLITE_DONE;
}

void bind_text(sqlite3_stmt* st, int at, std::string_view text) {
  sqlite3_bind_text64(st, at, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

std::string_view column_text(sqlite3_stmt* st, int at) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(st, at));
  return bytes ? std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(st, at))) : std::string_view();
}

std::string_view column_bytes(sqlite3_stmt* st, int at) {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st, at));
  return bytes ? std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(st, at))) : std::string_view();
}

void bind_bytes(sqlite3_stmt* st, int at, std::string_view bytes) {
  sqlite3_bind_blob64(st, at, bytes.data(), bytes.size(), SQLITE_STATIC);
}

// A statement made once for a run of reads and finalized however the reading ends.
struct Statement {
  sqlite3_stmt* st = nullptr;
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &st, nullptr); }
  ~Statement() { sqlite3_finalize(st); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
};

// A pragma's one number, or -1 when it gives none.
std::int64_t pragma_number(sqlite3* db, const char* sql) {
  Statement q(db, sql);
  return q.st && sqlite3_step(q.st) == SQLITE_ROW ? sqlite3_column_int64(q.st, 0) : -1;
}

// A new store's page size. An entry shorter than a page shares its page only with entries that fit beside
// it whole, so a page's end is left empty by about half an entry. Packed, a short message's entry is about
// 340 bytes and an answer's a kilobyte or two: with 2 KB pages the empty ends were a tenth of the file and
// an answer of 1.2 KB took a page alone; with 4 KB pages they are a fiftieth, and a save of one message
// still writes a few pages.
constexpr const char* page_size_pragma = "PRAGMA page_size=4096";

// The pages kept in memory between statements. With SQLite's own 2 MB a first sync's batch of tens of
// thousands of entries read the key index's pages back from the file again and again; the index in
// memory is several times this size anyway.
constexpr const char* cache_pragma = "PRAGMA cache_size=-16384";

// Once the pages a save let go pass this share of the file, they go back to the system: rounds of a list
// replaced whole do not leave the file at the largest it ever was. A save of a few entries frees a page
// or two, which the next saves use again, and moves nothing.
constexpr std::int64_t free_share = 16;

// The log is folded into the file at our own times, not SQLite's: after a save that took old words out
// (a changed or dropped row, a vacuum), whose old pages the log still holds, at a save with nothing to
// write, and otherwise once it is this large. A save that only adds rows, as a first sync's batches do,
// leaves nothing old in the log, and the batches of a visit are not held up by folding.
constexpr std::int64_t log_most_bytes = 64LL << 20U;

// A row's text is kept compressed, as a BLOB: a byte naming the form, then a zstd frame of the text made
// with `row_words` as its dictionary. An entry is mostly its message's words and its own bookkeeping, the
// same names and the same computer's id in every row: kept as text, the store was twice the chat list.
// The rows an older version wrote are TEXT, the entry's JSON as it is, and are read as they are.
constexpr char packed_form = 1;
// Every row of the form is read back with these words: they never change. Another set takes another form.
constexpr std::string_view row_words =
    R"({"at":,"dev":"","dn":"","seq":,"h":"","gone":true,"v":{"id":"","role":"user","role":"assistant",)"
    R"("text":""},"hist":[""],"size":,"away":true,"mt":,"src":"","after":"","made":,"by":""})";
constexpr int row_level = 1;
// A row that says it holds more than this is damaged: no entry is near it.
constexpr unsigned long long row_most_bytes = 1ULL << 30U;
// Rows are packed and unpacked on several threads from this many on, and a load reads this many at a time.
constexpr std::size_t rows_in_parts = 512;
constexpr std::size_t rows_at_once = 16384;

const ZSTD_CDict* row_packing() {
  static const std::unique_ptr<ZSTD_CDict, decltype(&ZSTD_freeCDict)> dict(
      ZSTD_createCDict(row_words.data(), row_words.size(), row_level), &ZSTD_freeCDict);
  return dict.get();
}

const ZSTD_DDict* row_unpacking() {
  static const std::unique_ptr<ZSTD_DDict, decltype(&ZSTD_freeDDict)> dict(
      ZSTD_createDDict(row_words.data(), row_words.size()), &ZSTD_freeDDict);
  return dict.get();
}

using Packing = std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)>;
using Unpacking = std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)>;

// The row's bytes; nothing when it could not be packed (no memory).
std::optional<std::string> pack_row(ZSTD_CCtx* packing, std::string_view text) {
  if (!packing || !row_packing()) return std::nullopt;
  std::string out(1 + ZSTD_compressBound(text.size()), '\0');
  out[0] = packed_form;
  std::size_t n = ZSTD_compress_usingCDict(packing, out.data() + 1, out.size() - 1, text.data(), text.size(), row_packing());
  if (ZSTD_isError(n)) return std::nullopt;
  out.resize(1 + n);
  return out;
}

// The row's text; nothing when the bytes are not a row of the form (a damaged file). The caller has made
// `unpacking` and the dictionary.
std::optional<std::string> unpack_row(ZSTD_DCtx* unpacking, std::string_view bytes) {
  if (bytes.empty() || bytes[0] != packed_form) return std::nullopt;
  bytes.remove_prefix(1);
  unsigned long long size = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > row_most_bytes) return std::nullopt;
  std::string out(size, '\0');
  std::size_t n = ZSTD_decompress_usingDDict(unpacking, out.data(), out.size(), bytes.data(), bytes.size(), row_unpacking());
  if (ZSTD_isError(n) || n != size) return std::nullopt;
  return out;
}

// The number is written as its 64 bits: SQLite's integers are signed.
std::int64_t as_stored(std::uint64_t n) { return static_cast<std::int64_t>(n); }
std::uint64_t as_read(std::int64_t n) { return static_cast<std::uint64_t>(n); }

}  // namespace

Result<std::shared_ptr<IndexStore>> IndexStore::open(const fs::path& file, bool* damaged, bool look_only) {
  std::shared_ptr<IndexStore> store(new IndexStore());
  auto failed = [&](std::string_view doing) {
    if (damaged) *damaged = is_damage(store->db_);
    return fail(store_error(store->db_, doing));
  };
  int rc = sqlite3_open_v2(file.c_str(), &store->db_,
                           (look_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) return failed("opened");
  sqlite3_extended_result_codes(store->db_, 1);
  // Another process holding the file (a test reading it) is waited for, briefly.
  sqlite3_busy_timeout(store->db_, 5000);
  if (look_only) return store;
  // Set before anything is written: a deleted chat's words leave the index, the pages and cells they were on
  // overwritten, not only let go. The page size and the vacuum mode shape a new store only, before its first
  // table and before WAL mode, which fixes the page size; an existing store is opened without a write. The
  // log is cut back after a checkpoint: a first take-over of a large index leaves no log of its size.
  const bool fresh = pragma_number(store->db_, "PRAGMA page_count") == 0;
  if (!run(store->db_, "PRAGMA secure_delete=ON") ||
      (fresh && (!run(store->db_, page_size_pragma) || !run(store->db_, "PRAGMA auto_vacuum=INCREMENTAL"))) ||
      !run(store->db_, "PRAGMA journal_mode=WAL") || !run(store->db_, "PRAGMA synchronous=FULL") ||
      !run(store->db_, "PRAGMA journal_size_limit=16777216") || !run(store->db_, "PRAGMA wal_autocheckpoint=0") ||
      !run(store->db_, cache_pragma) ||
      !run(store->db_,
           "CREATE TABLE IF NOT EXISTS entries (key TEXT PRIMARY KEY NOT NULL, body TEXT NOT NULL);"
           "CREATE TABLE IF NOT EXISTS numbers (name TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL) "
           "WITHOUT ROWID"))
    return failed("made");
  if (!store->prepare()) return failed("opened");
  store->page_bytes_ = pragma_number(store->db_, "PRAGMA page_size");
  // The log's length after each commit, in pages; in place of SQLite's own folding, which this hook ends.
  sqlite3_wal_hook(
      store->db_,
      [](void* self, sqlite3*, const char*, int pages) {
        static_cast<IndexStore*>(self)->log_pages_ = pages;
        return SQLITE_OK;
      },
      store.get());
  return store;
}

Result<> IndexStore::prepare() {
  struct Made {
    sqlite3_stmt** st;
    const char* sql;
  };
  for (auto [st, sql] :
       {Made{&add_, "INSERT OR IGNORE INTO entries (key, body) VALUES (?1, ?2)"},
        Made{&put_, "UPDATE entries SET body = ?2 WHERE key = ?1"},
        Made{&drop_, "DELETE FROM entries WHERE key = ?1"},
        Made{&number_, "INSERT OR REPLACE INTO numbers (name, value) VALUES ('seq', ?1)"},
        Made{&begin_, "BEGIN IMMEDIATE"}, Made{&commit_, "COMMIT"}, Made{&rollback_, "ROLLBACK"}})
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, st, nullptr) != SQLITE_OK)
      return fail(store_error(db_, "opened"));
  return {};
}

IndexStore::~IndexStore() {
  for (sqlite3_stmt* st : {add_, put_, drop_, number_, begin_, commit_, rollback_}) sqlite3_finalize(st);
  sqlite3_close(db_);
}

Result<bool> IndexStore::holds_index() {
  Statement q(db_, "SELECT value FROM numbers WHERE name = 'seq'");
  if (!q.st) return fail(store_error(db_, "read"));
  int rc = sqlite3_step(q.st);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(store_error(db_, "read"));
}

Result<Index> IndexStore::load() {
  Index index;
  damaged_ = false;
  struct Row {
    std::string key, body;
    bool packed = false;
  };
  std::vector<Row> rows;
  auto hint = index.items.end();
  // The rows read so far become entries, on several threads: a long-used computer's store holds every
  // chat, and so it is read a share at a time, not held whole beside the index it makes.
  auto take_rows = [&]() -> Result<> {
    std::vector<Result<Item>> items(rows.size());
    std::atomic<bool> no_memory = false;
    in_parts(rows.size(), rows_in_parts, [&](std::size_t from, std::size_t to) {
      Unpacking unpacking(ZSTD_createDCtx(), &ZSTD_freeDCtx);
      for (std::size_t i = from; i < to; ++i) {
        if (!rows[i].packed) {
          items[i] = parse_item(rows[i].body);
          continue;
        }
        if (!unpacking || !row_unpacking()) {
          no_memory = true;
          return;
        }
        auto text = unpack_row(unpacking.get(), rows[i].body);
        items[i] = text ? parse_item(*text) : fail("an entry is damaged");
      }
    });
    if (no_memory) return fail("The sync index could not be read: there is no memory to unpack it.");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!items[i]) {
        damaged_ = true;
        return fail("The sync index could not be read: " + items[i].error());
      }
      hint = index.items.emplace_hint(hint, std::move(rows[i].key), std::move(*items[i]));
    }
    rows.clear();
    return {};
  };
  // One read transaction, so that the number and the rows are of the same commit.
  if (!run(db_, "BEGIN")) return fail(store_error(db_, "read"));
  auto read = [&]() -> Result<> {
    {
      Statement q(db_, "SELECT value FROM numbers WHERE name = 'seq'");
      if (!q.st || sqlite3_step(q.st) != SQLITE_ROW) return fail(store_error(db_, "read"));
      index.seq = as_read(sqlite3_column_int64(q.st, 0));
    }
    Statement q(db_, "SELECT key, body FROM entries ORDER BY key");
    if (!q.st) return fail(store_error(db_, "read"));
    int rc = 0;
    while ((rc = sqlite3_step(q.st)) == SQLITE_ROW) {
      const bool packed = sqlite3_column_type(q.st, 1) == SQLITE_BLOB;
      rows.push_back({std::string(column_text(q.st, 0)), std::string(packed ? column_bytes(q.st, 1) : column_text(q.st, 1)), packed});
      if (rows.size() == rows_at_once)
        if (auto taken = take_rows(); !taken) return taken;
    }
    if (rc != SQLITE_DONE) return fail(store_error(db_, "read"));
    return take_rows();
  };
  auto done = read();
  damaged_ = damaged_ || is_damage(db_);
  run(db_, "COMMIT");
  if (!done) return fail(done.error());
  index.renumber();
  index.saved = index.seq;
  return index;
}

Result<> IndexStore::write(const std::vector<StoredRow>& rows, std::uint64_t seq, bool rewrite) {
  // Packed before the transaction, on several threads: a first sync's batch holds tens of thousands.
  std::vector<std::optional<std::string>> packed(rows.size());
  std::atomic<bool> unpacked = false;
  in_parts(rows.size(), rows_in_parts, [&](std::size_t from, std::size_t to) {
    Packing packing(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    for (std::size_t i = from; i < to; ++i) {
      if (!rows[i].second) continue;
      packed[i] = pack_row(packing.get(), *rows[i].second);
      if (!packed[i]) {
        unpacked = true;
        return;
      }
    }
  });
  if (unpacked) return fail("The sync index could not be written: there is no memory to pack its entries.");
  if (!step_done(begin_)) return fail(store_error(db_, "written"));
  bool ok = true;
  bool replaced = false;  // a row's old text left the file, and so is still in the log
  auto step = [&](sqlite3_stmt* st, const std::string& key, const std::optional<std::string>& body) {
    bind_text(st, 1, key);
    if (body) bind_bytes(st, 2, *body);
    ok = step_done(st);
    return ok && sqlite3_changes(db_) > 0;
  };
  for (std::size_t i = 0; i < rows.size() && ok; ++i) {
    const auto& key = rows[i].first;
    const auto& body = packed[i];
    if (!body) replaced = step(drop_, key, body) || replaced;
    else if (!step(add_, key, body) && ok) replaced = step(put_, key, body) || replaced;
  }
  if (ok) {
    sqlite3_bind_int64(number_, 1, as_stored(seq));
    ok = step_done(number_);
  }
  if (!ok || !step_done(commit_)) {
    std::string why = store_error(db_, "written");
    if (!sqlite3_get_autocommit(db_)) step_done(rollback_);
    return fail(why);
  }
  // The store is durable at the commit; what follows only tidies its files, and what fails of it is done
  // again after the next save.
  rewrite_due_ = rewrite_due_ || rewrite;
  if (rewrite_due_) {
    rewrite_due_ = !run(db_, "VACUUM");
    replaced = true;
  } else {
    std::int64_t free_pages = pragma_number(db_, "PRAGMA freelist_count");
    if (free_pages > 0 && free_pages * free_share > pragma_number(db_, "PRAGMA page_count")) {
      (void)run(db_, "PRAGMA incremental_vacuum");
      replaced = true;
    }
  }
  // The log is folded into the file and emptied when its pages hold entries' old bodies, or once it
  // has grown large; one that could not be folded now is folded after the next save.
  fold_due_ = fold_due_ || replaced;
  if (fold_due_ || static_cast<std::int64_t>(log_pages_) * page_bytes_ > log_most_bytes) fold_log();
  return {};
}

void IndexStore::fold_log() {
  if (!fold_due_ && log_pages_ == 0) return;
  fold_due_ = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK;
  if (!fold_due_) log_pages_ = 0;
}

std::optional<std::string> stored_form(std::string_view text) {
  Packing packing(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  return pack_row(packing.get(), text);
}

fs::path index_store_file(const fs::path& data_folder) { return data_folder / "sync" / "index.sqlite3"; }

Result<Index> read_stored_index(const fs::path& data_folder) {
  fs::path file = index_store_file(data_folder);
  std::error_code ec;
  if (!fs::exists(file, ec)) return fail("There is no sync index.");
  auto store = IndexStore::open(file, nullptr, true);
  if (!store) return fail(store.error());
  return (*store)->load();
}

}  // namespace corvella::sync
