#pragma once
// An asynchronous lock with one permit, handed to its waiters in the order in which they asked. A task
// that waits for it does not hold a thread.
#include <deque>
#include <memory>
#include <mutex>

#include "util/oneshot.h"

namespace corvella {

class Permit {
 public:
  // Waits until the permit is this caller's; the permit must outlive the wait. Every acquire must be
  // followed by one release.
  asio::awaitable<void> acquire() {
    OneShotRef<bool> turn;
    {
      std::lock_guard hold(lock_);
      if (!held_) {
        held_ = true;
        co_return;
      }
      turn = make_one_shot<bool>();
      waiters_.push_back(turn);
    }
    auto waiting = OneShot<bool>::wait(turn);
    co_await std::move(waiting);
  }
  // Hands the permit to the longest waiter, or frees it.
  void release() {
    OneShotRef<bool> next;
    {
      std::lock_guard hold(lock_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->set(true);
  }

 private:
  std::mutex lock_;
  bool held_ = false;
  std::deque<OneShotRef<bool>> waiters_;
};

using PermitRef = std::shared_ptr<Permit>;

}  // namespace corvella
