#pragma once
// The sync exchange's blocking work (pages of changes, file parts, the scan, taking a page in) runs on
// the application's pool for blocking work, reached through the sync state's application handle.
// The work runs while the awaiting task waits, so it may hold references into that task; it should not
// own what it captures: GCC 12 destroys a temporary inside a co_await twice.
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "core/application.h"
#include "sync/sync.h"
#include "util/result.h"

namespace corvella::far {

// `work`'s value, or a sentence when it ended by a fault or the application has gone.
template <class F>
boost::asio::awaitable<Result<std::invoke_result_t<F>>> on_sync_pool(std::shared_ptr<sync::Sync> sync,
                                                                     F work) {
  std::shared_ptr<Application> app;
  {
    std::lock_guard hold(sync->app_handle_lock);
    app = sync->app_handle.lock();
  }
  if (!app) co_return fail("Corvella is closing.");
  try {
    co_return co_await app->runtime.run_blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return fail(std::string(e.what()));
  } catch (...) {
    co_return fail("The work stopped on a fault.");
  }
}

}  // namespace corvella::far
