#include "core/runtime.h"

#include "util/http.h"

namespace corvella {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  guard_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  // A reply that lands from here on meets a stopped loop, never one being destroyed.
  http::settle(io_);
  blocking_.stop();
  blocking_.join();
}

}  // namespace corvella
