#pragma once
// The change index on disk: a SQLite file in WAL mode, one row per entry (its key and its text as the
// index gives it, packed) and the index's number, written with a full sync at every commit. A save writes
// the rows that changed and nothing else.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/sync.h"
#include "util/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace corvella::sync {

// One row to write: the entry's text, or nothing to take the key out.
using StoredRow = std::pair<std::string, std::optional<std::string>>;

class IndexStore {
 public:
  // Opens the file, making it and its tables when it is new. `damaged` tells a file that is not a store
  // (or a broken one) from one that could not be opened now. With `look_only` the file is only read:
  // nothing is made or set, and only holds_index and load may be used.
  static Result<std::shared_ptr<IndexStore>> open(const std::filesystem::path& file, bool* damaged = nullptr,
                                                  bool look_only = false);
  ~IndexStore();
  IndexStore(const IndexStore&) = delete;
  IndexStore& operator=(const IndexStore&) = delete;

  // Whether the file holds a whole index (its number was written with its entries).
  Result<bool> holds_index();
  // Every entry and the number; `saved` is the number, nothing is unsaved. On a failure, damaged() says
  // whether the file itself is at fault.
  Result<Index> load();
  bool damaged() const { return damaged_; }
  // The rows and the number in one transaction, durable when this returns. With `rewrite` (the rows take
  // words out of the index) the file is then written afresh from the rows it holds: SQLite overwrites a
  // deleted row and the pages it frees, but a page whose rows were moved about keeps old bytes in its
  // unused middle, and only fresh pages are sure to hold none. A rewrite that cannot be done now is done
  // after a later save.
  Result<> write(const std::vector<StoredRow>& rows, std::uint64_t seq, bool rewrite = false);
  // Folds what the log holds into the file and empties it; nothing when the log is empty.
  void fold_log();

 private:
  IndexStore() = default;
  Result<> prepare();
  bool damaged_ = false;
  bool rewrite_due_ = false;
  bool fold_due_ = false;
  std::int64_t page_bytes_ = 0;
  int log_pages_ = 0;  // the log's length after the last commit
  sqlite3* db_ = nullptr;
  sqlite3_stmt* add_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* drop_ = nullptr;
  sqlite3_stmt* number_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* rollback_ = nullptr;
};

// The caller alone holds the state (start-up). Opens the data folder's store and reads the index from
// it; a store that is not there yet takes over an index.json of an older version, whose numbers it keeps
// exactly, and the file is moved aside. A damaged store or file is moved aside too. True when an index
// was read.
bool open_index(Sync& sync, const std::filesystem::path& sync_folder);

// The store's file in a data folder.
std::filesystem::path index_store_file(const std::filesystem::path& data_folder);

// The bytes the store keeps for an entry's text; nothing when there was no memory to pack it. For a look
// for the text in the files themselves.
std::optional<std::string> stored_form(std::string_view text);

// The index a data folder's store holds; a failure when there is none or it does not read. For a look
// from outside the program (a test, a tool): it opens the file on its own.
Result<Index> read_stored_index(const std::filesystem::path& data_folder);

}  // namespace corvella::sync
