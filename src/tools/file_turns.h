#pragma once
// A pane's turns at one file: the changes of one pane to one file follow each other, in the order in
// which they asked, while other panes and other files go on. This is not the file lock of the safe
// write, which any writer of a path takes for the moment of its check and write; a turn lasts the whole
// change, the user's decision included. The table keeps an entry only while somebody holds or waits
// for the turn, so it does not grow with every file a pane ever wrote.
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio.hpp>

#include "util/permit.h"

namespace corvella::hub {

class FileTurns;

// One pane's turn at one file, as `file_turn` hands it out: whoever got it must acquire it once and
// release it once.
class FileTurn : public std::enable_shared_from_this<FileTurn> {
 public:
  FileTurn(FileTurns& table, std::pair<std::string, std::string> key) : table_(table), key_(std::move(key)) {}
  // Waits until the turn is this caller's; the wait keeps the turn alive on its own.
  boost::asio::awaitable<void> acquire() { return wait(shared_from_this()); }
  // Hands the turn to the next in line; the last one out takes the table's entry with it.
  void release();

 private:
  friend class FileTurns;
  static boost::asio::awaitable<void> wait(std::shared_ptr<FileTurn> turn);

  FileTurns& table_;
  const std::pair<std::string, std::string> key_;
  std::size_t users_ = 0;  // those who got it and have not released it, under the table's lock
  Permit permit_;
};
using FileTurnRef = std::shared_ptr<FileTurn>;

class FileTurns {
 public:
  // The pane's turn at the file, made when nobody holds or waits for it; the caller counts as waiting
  // from now on.
  FileTurnRef take(std::string_view pane, const std::filesystem::path& file);
  // How many files have somebody holding or waiting for their turn.
  std::size_t size() const;

 private:
  friend class FileTurn;
  mutable std::mutex lock_;
  std::map<std::pair<std::string, std::string>, FileTurnRef, std::less<>> turns_;
};

}  // namespace corvella::hub
