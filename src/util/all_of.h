#pragma once
// Runs several tasks at once on the caller's executor and waits until every one has ended: each one's
// value, or the exception it ended with, in the order the tasks were given.
//
// Asio's ranged parallel group is not used for this: its launch still reads the list of operations after
// starting them, while the last one may already have completed on another thread of the pool and
// resumed the waiter, which then frees that list.
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace corvella {

namespace asio = boost::asio;

template <class T>
struct Ended {
  std::exception_ptr error;  // set when the task threw
  std::optional<T> value;    // set when it returned
};

namespace detail {

// The tasks' slots and the channel on which each end is told; shared with the tasks' completions, which
// may outlive a waiter whose own frame is destroyed first.
template <class Slot>
struct AllOfState {
  std::vector<Slot> slots;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ends;
  AllOfState(const asio::any_io_executor& ex, std::size_t n) : slots(n), ends(ex, n) {}
};

}  // namespace detail

template <class T>
asio::awaitable<std::vector<Ended<T>>> all_of(std::vector<asio::awaitable<T>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<detail::AllOfState<Ended<T>>>(ex, tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i)
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    asio::co_spawn(ex, std::move(tasks[i]), [state, i](const std::exception_ptr& error, T value) {
      // The slot is written before the end is told; the channel's lock hands it to the waiter.
      if (error) state->slots[i].error = error;
      else state->slots[i].value.emplace(std::move(value));
      state->ends.try_send(boost::system::error_code{});
    });
  for (std::size_t i = 0; i < tasks.size(); ++i) co_await state->ends.async_receive(asio::use_awaitable);
  co_return std::move(state->slots);
}

// The same for tasks without a value: the exception each ended with, or none.
inline asio::awaitable<std::vector<std::exception_ptr>> all_of(std::vector<asio::awaitable<void>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<detail::AllOfState<std::exception_ptr>>(ex, tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i)
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    asio::co_spawn(ex, std::move(tasks[i]), [state, i](const std::exception_ptr& error) {
      state->slots[i] = error;
      state->ends.try_send(boost::system::error_code{});
    });
  for (std::size_t i = 0; i < tasks.size(); ++i) co_await state->ends.async_receive(asio::use_awaitable);
  co_return std::move(state->slots);
}

}  // namespace corvella
