#pragma once
// The async runtime: one io_context served by a pool of worker threads for tasks, and a separate pool
// for blocking work (file walks, git, big reads) so that it never stalls the workers.
#include <boost/asio.hpp>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace corvella {

namespace asio = boost::asio;

class Runtime {
 public:
  explicit Runtime(unsigned workers = std::max(2u, std::thread::hardware_concurrency()),
                   unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking() { return blocking_; }

  // Runs `work` on the blocking pool and resumes the awaiting task with its result on the task's own
  // executor (a strand stays a strand). The task stays suspended while `work` runs, so nothing of it runs
  // off its executor: a cancellation emitted there never meets the task running on another thread.
  // What `work` throws is thrown in the task.
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> run_blocking(F work) {
    using R = std::invoke_result_t<F>;
    // What travels back: the result, or a stand-in for work that gives nothing.
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    auto initiate = [this, job = std::move(work)](auto handler) mutable {
      auto home = asio::make_work_guard(asio::get_associated_executor(handler, io_.get_executor()));
      asio::post(blocking_, [job = std::move(job), handler = std::move(handler), home = std::move(home)]() mutable {
        std::exception_ptr thrown;
        std::optional<Value> value;
        try {
          if constexpr (std::is_void_v<R>) {
            job();
            value.emplace();
          } else {
            value.emplace(job());
          }
        } catch (...) {
          thrown = std::current_exception();
        }
        // What the work owns is let go before its caller goes on, not after.
        { [[maybe_unused]] auto spent = std::move(job); }
        asio::post(home.get_executor(), [handler = std::move(handler), thrown, value = std::move(value)]() mutable {
          std::move(handler)(thrown, std::move(value));
        });
      });
    };
    // Named, not a temporary inside the co_await: GCC destroys such temporaries twice.
    auto running = asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<Value>)>(
        std::move(initiate), asio::use_awaitable);
    std::optional<Value> result = co_await std::move(running);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
  }

  // Ends the workers: running tasks are abandoned at their next suspension.
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

}  // namespace corvella
