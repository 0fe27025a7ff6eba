#pragma once
// The async runtime: one io_context served by a pool of worker threads for tasks, and a separate pool
// for blocking work (file walks, git, big reads) so that it never stalls the workers.
#include <boost/asio.hpp>
#include <thread>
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

  // Runs `work` on the blocking pool and resumes the awaiting task on the workers with its result.
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> run_blocking(F work) {
    co_await asio::post(asio::bind_executor(blocking_, asio::use_awaitable));
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      work();
      co_await asio::post(asio::bind_executor(io_, asio::use_awaitable));
    } else {
      auto result = work();
      co_await asio::post(asio::bind_executor(io_, asio::use_awaitable));
      co_return result;
    }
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
