/*
 * Runs each callback at most once and outside lock_, so that a callback may call on_stop or forget
 * on the same handle without a deadlock.
 */
#include "util/stop.h"


namespace corvella {

void StopHandle::signal() {
  std::map<std::uint64_t, std::function<void()>> waiting;
  {
    std::lock_guard hold(lock_);
    if (signalled_.exchange(true, std::memory_order_acq_rel)) return;
    waiting.swap(waiters_);
  }
  for (auto& [id, f] : waiting) f();
}

std::uint64_t StopHandle::on_stop(std::function<void()> f) {
  {
    std::lock_guard hold(lock_);
    if (!signalled()) {
      waiters_.emplace(++next_, std::move(f));
      return next_;
    }
  }
  f();
  return 0;
}

// Once signal has taken the callbacks, this erases nothing and they may still run.
void StopHandle::forget(std::uint64_t id) {
  std::lock_guard hold(lock_);
  waiters_.erase(id);
}

}  // namespace corvella
