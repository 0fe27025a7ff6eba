#pragma once
// A stop handle: a flag shared by reference that, once signalled, stays signalled and wakes everything
// that waits on it. Waiters register a callback; a callback registered after the signal runs at once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace corvella {

class StopHandle {
 public:
  // Signals the handle; the first call runs every registered callback, on the calling thread.
  void signal();
  bool signalled() const { return signalled_.load(std::memory_order_acquire); }

  // Calls `f` once the handle is signalled (at once when it already is). The number forgets it.
  std::uint64_t on_stop(std::function<void()> f);
  void forget(std::uint64_t id);

 private:
  std::atomic<bool> signalled_{false};
  std::mutex lock_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::function<void()>> waiters_;
};

using StopRef = std::shared_ptr<StopHandle>;

}  // namespace corvella
