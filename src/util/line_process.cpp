// The JSON-line child of process.h: the reader parses, the writer writes compact JSON, and the close
// reason comes from the error output's tail.
#include <atomic>
#include <chrono>

#include "util/oneshot.h"
#include "util/process.h"

namespace corvella {

struct LineProcess::Shared {
  std::shared_ptr<ChildProcess> child;
  std::shared_ptr<std::atomic<bool>> closed;
  Shared(std::shared_ptr<ChildProcess> c, std::shared_ptr<std::atomic<bool>> f)
      : child(std::move(c)), closed(std::move(f)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    closed->store(true);
    child->kill_tree();
    child->close_input();
  }
};

bool LineProcess::closed() const { return shared_->closed->load(); }

pid_t LineProcess::pid() const { return shared_->child->pid(); }

namespace {

// How long the error output may go on once the child has exited.
constexpr auto error_grace = std::chrono::seconds(1);

asio::awaitable<void> wait_streams(std::shared_ptr<ChildProcess> child, OneShotRef<bool> ended) {
  auto waiting = child->wait_exit();
  co_await std::move(waiting);
  ended->set(true);
}

asio::awaitable<void> report_close(std::shared_ptr<ChildProcess> child, std::shared_ptr<std::atomic<bool>> closed,
                                   std::function<void(std::string)> on_close) {
  auto exited = make_one_shot<int>();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  child->on_exit([exited](int code) { exited->set(code); });
  auto exit_wait = OneShot<int>::wait(exited);
  std::optional<int> code = co_await std::move(exit_wait);
  auto ended = make_one_shot<bool>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, wait_streams(child, ended), asio::detached);
  auto stream_wait = OneShot<bool>::wait(ended, std::chrono::duration_cast<std::chrono::milliseconds>(error_grace));
  co_await std::move(stream_wait);
  std::string reason = child->error_tail();
  if (reason.empty()) reason = "The tool closed (code " + std::to_string(code.value_or(-1)) + ")";
  closed->store(true);
  on_close(std::move(reason));
}

}  // namespace

Result<LineProcess> start_line_process(asio::io_context& io, const ChildCommand& command,
                                       std::function<void(json::value)> on_line,
                                       std::function<void(std::string reason)> on_close) {
  auto started = ChildProcess::start(io, command);
  if (!started) return fail(started.error());
  std::shared_ptr<ChildProcess> child = *started;
  auto closed = std::make_shared<std::atomic<bool>>(false);
  // The end callback keeps the child until its output has ended, so that the close is still reported
  // after the last handle went (which kills the child); the runner lets the callbacks go at that end.
  child->read_lines(
      [on_line = std::move(on_line)](std::string_view text) {
        auto value = parse_json(text);
        if (value) on_line(std::move(*value));
      },
      [&io, child, closed, on_close = std::move(on_close)]() mutable {
        asio::co_spawn(io, report_close(std::move(child), closed, std::move(on_close)), asio::detached);
      });
  return LineProcess(std::make_shared<LineProcess::Shared>(child, closed));
}

bool send_line(const LineProcess& process, const json::value& value) {
  return process.shared_->child->write_line(to_json(value));
}

}  // namespace corvella
