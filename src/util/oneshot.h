#pragma once
// A value that is set once and awaited: the end of a turn, an answer to a request, a stop. The first
// set wins and later ones are dropped. Any number of tasks may wait, each with an optional time limit,
// and `first_ready` waits for whichever of several comes first.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace corvella {

namespace asio = boost::asio;

// What first_ready can wait on.
class Ready {
 public:
  virtual ~Ready() = default;
  // Calls `f` once when this is ready; at once when it already is. The number forgets it: a waiter
  // that gives up must, or every wait it gave up stays here for as long as this does.
  std::uint64_t listen(std::function<void()> f) {
    {
      std::lock_guard hold(lock_);
      if (!ready_) {
        listeners_.emplace_back(++next_, std::move(f));
        return next_;
      }
    }
    f();
    return 0;
  }
  void forget(std::uint64_t id) {
    std::lock_guard hold(lock_);
    std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
  }
  bool ready() const {
    std::lock_guard hold(lock_);
    return ready_;
  }
  // How many wait now.
  std::size_t listeners() const {
    std::lock_guard hold(lock_);
    return listeners_.size();
  }

 protected:
  // Marks it ready under the lock (after `fill` ran there) and calls the listeners outside it.
  template <class Fill>
  bool make_ready(Fill fill) {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> waiting;
    {
      std::lock_guard hold(lock_);
      if (ready_) return false;
      fill();
      ready_ = true;
      waiting.swap(listeners_);
    }
    for (auto& [id, f] : waiting) f();
    return true;
  }
  mutable std::mutex lock_;

 private:
  bool ready_ = false;
  std::uint64_t next_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners_;
};

// The index of the first of `items` that is ready, or nothing when `limit` passes first. Whichever way
// it ends, the items no longer hold its listeners.
inline asio::awaitable<std::optional<std::size_t>> first_ready(std::vector<std::shared_ptr<Ready>> items,
                                                              std::optional<std::chrono::milliseconds> limit = {}) {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)>;
  auto ex = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(ex, items.size() + 1);
  // Also when the frame is destroyed while it waits.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a struct, not a coroutine
  struct Listening {
    std::vector<std::shared_ptr<Ready>>& items;
    std::vector<std::uint64_t> ids;
    ~Listening() {
      for (std::size_t i = 0; i < ids.size(); ++i) items[i]->forget(ids[i]);
    }
  } listening{items, {}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The thread that makes an item ready never holds the channel: the send is posted to the waiter's
    // executor and finds the channel there only while the wait still runs, so the channel always ends
    // on the waiter's side, never after its io_context on a signalling thread.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    listening.ids.push_back(items[i]->listen([weak = std::weak_ptr<Channel>(channel), ex, i] {
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      asio::post(ex, [weak, i] {
        if (auto open = weak.lock()) open->try_send(boost::system::error_code{}, i);
      });
    }));
  }
  std::shared_ptr<asio::steady_timer> timer;
  if (limit) {
    timer = std::make_shared<asio::steady_timer>(ex, *limit);
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    timer->async_wait([channel, n = items.size()](boost::system::error_code ec) {
      if (!ec) channel->try_send(boost::system::error_code{}, n);
    });
  }
  auto [ec, which] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (timer) timer->cancel();
  if (ec || which >= items.size()) co_return std::nullopt;
  co_return which;
}

template <class T>
class OneShot : public Ready {
 public:
  bool set(T value) {
    return make_ready([&] { value_ = std::move(value); });
  }
  std::optional<T> peek() const {
    std::lock_guard hold(lock_);
    return value_;
  }
  // The value, or nothing when `limit` passed first.
  static asio::awaitable<std::optional<T>> wait(std::shared_ptr<OneShot> box,
                                                std::optional<std::chrono::milliseconds> limit = {}) {
    auto waiting = first_ready({box}, limit);
    auto got = co_await std::move(waiting);
    if (!got) co_return std::nullopt;
    co_return box->peek();
  }
  // The same for a box with one waiter, which takes the value instead of a copy: a large result is
  // handed on whole, and the box holds nothing after.
  static asio::awaitable<std::optional<T>> take(std::shared_ptr<OneShot> box,
                                                std::optional<std::chrono::milliseconds> limit = {}) {
    auto waiting = first_ready({box}, limit);
    auto got = co_await std::move(waiting);
    if (!got) co_return std::nullopt;
    std::lock_guard hold(box->lock_);
    co_return std::exchange(box->value_, std::nullopt);
  }

 private:
  std::optional<T> value_;
};

template <class T>
using OneShotRef = std::shared_ptr<OneShot<T>>;

template <class T>
OneShotRef<T> make_one_shot() {
  return std::make_shared<OneShot<T>>();
}

}  // namespace corvella
