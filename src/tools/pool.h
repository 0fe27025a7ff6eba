#pragma once
// Work that blocks (file walks, reads, safe writes, undo) runs on the pool for blocking work, so that it
// never holds one of the async workers; the awaiting task gets its value, or `on_fault` when the work
// threw. Without a pool (some tests) the work runs inline.
#include <boost/asio.hpp>
#include <functional>

#include "tools/tool_state.h"
#include "util/oneshot.h"

namespace corvella::tools {

using BlockingPool = std::function<void(std::function<void()>)>;

// Everything it needs is held by value in the coroutine's frame, so the caller's objects may be gone
// before it is first resumed.
template <class T>
boost::asio::awaitable<T> on_blocking_pool(BlockingPool pool, std::function<T()> work, T on_fault) {
  if (!pool) {
    try {
      co_return work();
    } catch (const std::exception&) {
      co_return on_fault;
    }
  }
  auto box = make_one_shot<T>();
  pool([box, work = std::move(work), on_fault] {
    try {
      box->set(work());
    } catch (const std::exception&) {
      box->set(on_fault);
    }
  });
  auto waiting = OneShot<T>::take(box);
  auto got = co_await std::move(waiting);
  co_return got ? std::move(*got) : on_fault;
}

// The tool state's pool, taken at the call (this is no coroutine, so `tools` is not kept).
template <class T>
boost::asio::awaitable<T> on_blocking_pool(const hub::ToolState& tools, std::function<T()> work, T on_fault) {
  return on_blocking_pool<T>(tools.blocking, std::move(work), std::move(on_fault));
}

}  // namespace corvella::tools
