#pragma once
// Waiting for a piece of work no longer than a bound, for the asks of other programs that may hang.
#include <chrono>
#include <exception>
#include <memory>

#include <boost/asio.hpp>

#include "util/oneshot.h"
#include "util/result.h"

namespace corvella::engines {

// Runs `work` on its own and gives its outcome, or `late` once `bound` passed first. With `cancel` the
// overrunning work is then ended where it waits, so that nothing of it lingers (a request to a hung
// agent); without, it goes on unseen and cleans up after itself (the Claude start ends its process).
template <class T>
inline asio::awaitable<T> within(asio::awaitable<T> work, std::chrono::milliseconds bound, T late, bool cancel) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto box = make_one_shot<T>();
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(strand, std::move(work),
                 // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
                 asio::bind_cancellation_slot(signal->slot(), [box, signal](const std::exception_ptr& e, T outcome) {
                   if (e) box->set(fail("Something went wrong"));
                   else box->set(std::move(outcome));
                 }));
  auto waiting = OneShot<T>::wait(box, bound);
  auto got = co_await std::move(waiting);
  if (got) co_return std::move(*got);
  if (cancel) asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  co_return late;
}

}  // namespace corvella::engines
