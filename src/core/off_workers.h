#pragma once
// Work that blocks (a program's start, file reads, the store) runs on the runtime's pool for blocking
// work, so that it never holds one of the async workers; without a runtime (some tests) it runs inline.
#include <type_traits>

#include "core/runtime.h"

namespace corvella::engines {

template <class F>
asio::awaitable<std::invoke_result_t<F>> off_the_workers(Runtime* runtime, F work) {
  if (!runtime) co_return work();
  auto working = runtime->run_blocking(std::move(work));
  co_return co_await std::move(working);
}

}  // namespace corvella::engines
