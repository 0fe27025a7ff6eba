#include "tools/file_turns.h"

namespace corvella::hub {

FileTurnRef FileTurns::take(std::string_view pane, const std::filesystem::path& file) {
  std::lock_guard hold(lock_);
  std::pair<std::string, std::string> key{std::string(pane), file.string()};
  auto it = turns_.find(key);
  if (it == turns_.end()) it = turns_.emplace(key, std::make_shared<FileTurn>(*this, key)).first;
  ++it->second->users_;
  return it->second;
}

std::size_t FileTurns::size() const {
  std::lock_guard hold(lock_);
  return turns_.size();
}

boost::asio::awaitable<void> FileTurn::wait(std::shared_ptr<FileTurn> turn) {
  auto taking = turn->permit_.acquire();
  co_await std::move(taking);
}

void FileTurn::release() {
  {
    std::lock_guard hold(table_.lock_);
    // Nobody else holds or waits, so a later `take` may start afresh; this one's permit is only
    // freed below, after the change it guarded is over.
    if (--users_ == 0) table_.turns_.erase(key_);
  }
  permit_.release();
}

}  // namespace corvella::hub
