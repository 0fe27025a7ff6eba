#pragma once
// The user's mouse and keyboard as a test sets them, read by the input watcher in place of the X server.
#include <mutex>
#include <string>
#include <vector>

#include "screen/watch.h"

namespace corvella::test {

struct MadeUpInput {
  std::mutex lock;
  screen::RawInput now{{}, 500, 500, false};
  void set(screen::RawInput in) {
    std::lock_guard hold(lock);
    now = std::move(in);
  }
  void keys(std::vector<std::string> down) {
    std::lock_guard hold(lock);
    now.keys = std::move(down);
  }
};

class MadeUpReader : public screen::InputReader {
 public:
  explicit MadeUpReader(std::shared_ptr<MadeUpInput> in) : in_(std::move(in)) {}
  screen::RawInput read() override {
    std::lock_guard hold(in_->lock);
    return in_->now;
  }

 private:
  std::shared_ptr<MadeUpInput> in_;
};

}  // namespace corvella::test
