#include "util/shell_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <deque>
#include <mutex>
#include <thread>

#include "util/process.h"
#include "util/text.h"

namespace corvella {

namespace {

using Clock = std::chrono::steady_clock;
using Doorbell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// What the child's callbacks, on the io threads, hand to the runner's task.
struct Inbox {
  explicit Inbox(const asio::any_io_executor& ex) : bell(ex, 1) {}
  std::mutex lock;
  std::deque<std::string> lines;
  bool output_ended = false;
  bool exited = false;
  int exit_code = 0;
  Doorbell bell;
  // Once the runner's task is ending, its wait on the bell may be going with it (its frame destroyed at
  // the loop's end): the kills that follow must not ring into it.
  std::mutex bell_lock;
  bool closed = false;
  void ring() {
    std::lock_guard hold(bell_lock);
    if (!closed) bell.try_send(boost::system::error_code{});
  }
  void close() {
    std::lock_guard hold(bell_lock);
    closed = true;
  }
};

std::string run_mark() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    auto now = Clock::now().time_since_epoch().count();
    return std::to_string(::getpid()) + "-" + std::to_string(now);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string mark;
  for (unsigned char b : bytes) {
    mark += hex[b >> 4];
    mark += hex[b & 15];
  }
  return mark;
}

// Whether the process's starting environment holds exactly `entry`.
bool carries_mark(const char* pid, std::string_view entry) {
  std::string path = std::string("/proc/") + pid + "/environ";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buffer[8192];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text).substr(start, end - start) == entry) return true;
    start = end + 1;
  }
  return false;
}

// SIGKILL to every process that carries the run's mark; a few rounds, for those forked meanwhile.
void end_marked(std::string_view entry) {
  const pid_t self = ::getpid();
  for (int round = 0; round < 20; ++round) {
    bool found = false;
    if (DIR* all = ::opendir("/proc")) {
      while (dirent* e = ::readdir(all)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end || pid == self) continue;
        if (!carries_mark(e->d_name, entry)) continue;
        // A zombie still shows its environment, but its kill changes nothing; it is reaped as an orphan.
        if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) found = true;
      }
      ::closedir(all);
    }
    if (!found) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Ends the run's processes whichever way the runner's task leaves, its frame's destruction included.
// With a grace the group is asked first, and what is left is killed on the loop's clock afterwards: the
// child's pipes belong to the loop, so nothing that holds the child may outlive it. A loop that ends
// during the grace takes the child, and its whole group, with it.
struct RunEnder {
  asio::io_context& io;
  std::shared_ptr<ChildProcess> child;
  std::string mark_entry;
  std::optional<std::chrono::milliseconds> grace;
  ~RunEnder() {
    if (!child) return;
    try {
      if (grace) child->signal_tree(SIGTERM);
      if (grace && !io.stopped()) {
        auto timer = std::make_shared<asio::steady_timer>(io, *grace);
        timer->async_wait([timer, child = child, entry = mark_entry](const boost::system::error_code&) {
          child->kill_tree();
          end_marked(entry);
        });
        return;
      }
      child->kill_tree();
      end_marked(mark_entry);
    } catch (...) {
      // No timer or no memory for the search of the marked ones: the group at least ends now.
      try {
        child->kill_tree();
      } catch (...) {
      }
    }
  }
};

// The child's lines, the end of its output and its exit, handed to the runner's task through the inbox.
void feed_inbox(ChildProcess& child, const std::shared_ptr<Inbox>& inbox) {
  child.read_lines(
      [inbox](std::string_view bytes) {
        std::string line = shell_output_line(bytes);
        std::lock_guard hold(inbox->lock);
        inbox->lines.push_back(std::move(line));
        if (inbox->lines.size() == 1) inbox->ring();
      },
      [inbox] {
        {
          std::lock_guard hold(inbox->lock);
          inbox->output_ended = true;
        }
        inbox->ring();
      });
  child.on_exit([inbox](int code) {
    {
      std::lock_guard hold(inbox->lock);
      inbox->exited = true;
      inbox->exit_code = code;
    }
    inbox->ring();
  });
}

// Rings the inbox's bell when one of the stops is signalled, for as long as it lives.
class StopListeners {
 public:
  StopListeners(const std::vector<StopRef>& stops, const std::shared_ptr<Inbox>& inbox) : stops_(stops) {
    ids_.reserve(stops_.size());
    for (const auto& stop : stops_) ids_.push_back(stop ? stop->on_stop([inbox] { inbox->ring(); }) : 0);
  }
  ~StopListeners() {
    for (std::size_t i = 0; i < stops_.size(); ++i)
      if (stops_[i]) stops_[i]->forget(ids_[i]);
  }
  StopListeners(const StopListeners&) = delete;
  StopListeners& operator=(const StopListeners&) = delete;

 private:
  std::vector<StopRef> stops_;
  std::vector<std::uint64_t> ids_;
};

// The timer rings the same bell, so that one wait covers both.
void ring_at(asio::steady_timer& timer, Clock::time_point when, const std::shared_ptr<Inbox>& inbox) {
  timer.expires_at(when);
  timer.async_wait([inbox](const boost::system::error_code& ec) {
    if (!ec) inbox->ring();
  });
}

}  // namespace

std::string shell_output_line(std::string_view bytes) {
  std::string text = is_valid_utf8(bytes) ? std::string(bytes) : lossy_utf8(bytes);
  // Only the white space at the end: each character is looked at from the back.
  std::size_t keep = text.size();
  while (keep > 0) {
    std::size_t start = keep - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    if (!is_white_space(next_char(text, i))) break;
    keep = start;
  }
  text.resize(keep);
  return text;
}

asio::awaitable<ShellOutcome> run_shell(ShellRun run) {
  ShellOutcome outcome;
  auto ex = co_await asio::this_coro::executor;
  asio::io_context* io = event_loop_of(ex);
  if (!io) {
    outcome.error = "The command did not start: there is no event loop for it";
    co_return outcome;
  }

  const std::string mark_entry = std::string(run_mark_prefix()) + run_mark();
  ChildCommand command;
  if (run.command) {
    command = std::move(*run.command);
    command.null_input = true;
    if (!command.folder && !run.folder.empty()) command.folder = run.folder;
  } else {
    command = ChildCommand{"/bin/bash", {"--noprofile", "--norc", "-c", run.line}, std::nullopt, child_environment()};
    if (!run.folder.empty()) command.folder = run.folder;
  }
  set_env(command.env, run_mark_name, std::string_view(mark_entry).substr(mark_entry.find('=') + 1));
  command.errors_to_output = true;

  auto started = ChildProcess::start(*io, command);
  if (!started) {
    std::string_view reason = started.error();
    if (reason.starts_with("The tool did not start: ")) reason.remove_prefix(24);
    outcome.error = "The command did not start: " + std::string(reason);
    co_return outcome;
  }
  RunEnder ender{*io, *started, mark_entry, run.term_grace};
  ChildProcess& child = **started;
  child.close_input();

  auto inbox = std::make_shared<Inbox>(ex);
  // Before the ender's kills, whichever way the task leaves.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a struct, not a coroutine
  struct Closing {
    std::shared_ptr<Inbox> inbox;
    ~Closing() { inbox->close(); }
  } closing{inbox};
  feed_inbox(child, inbox);
  StopListeners listening(run.stops, inbox);

  const auto start = Clock::now();
  const std::optional<Clock::time_point> deadline =
      run.limit ? std::optional(start + *run.limit) : std::nullopt;
  std::optional<Clock::time_point> exited_at, drain_end;
  std::deque<std::string> taken;
  asio::steady_timer timer(ex);

  for (;;) {
    bool ended, exited;
    int code;
    {
      std::lock_guard hold(inbox->lock);
      taken.swap(inbox->lines);
      ended = inbox->output_ended;
      exited = inbox->exited;
      code = inbox->exit_code;
    }
    const bool had_lines = !taken.empty();
    for (auto& line : taken)
      if (run.on_line) run.on_line(outcome.output, line);
    taken.clear();

    for (std::size_t i = 0; i < run.stops.size(); ++i) {
      if (run.stops[i] && run.stops[i]->signalled()) {
        outcome.how = ShellOutcome::How::stopped;
        outcome.stop_index = i;
        co_return outcome;
      }
    }
    auto now = Clock::now();
    if (exited) {
      outcome.how = ShellOutcome::How::exited;
      outcome.exit_code = code;
      outcome.exit_signal = child.exit_signal();
      if (ended) co_return outcome;
      if (!exited_at) {
        exited_at = now;
        drain_end = now + run.drain_gap;
      } else if (had_lines) {
        drain_end = now + run.drain_gap;
      }
      // What the line left running may keep writing, but it never holds the call for long.
      drain_end = std::min(*drain_end, *exited_at + run.drain_most);
      if (now >= *drain_end) co_return outcome;
    } else if (deadline && now >= *deadline) {
      outcome.how = ShellOutcome::How::timed_out;
      co_return outcome;
    }

    std::optional<Clock::time_point> wake = exited ? drain_end : deadline;
    if (wake) {
      ring_at(timer, *wake, inbox);
    }
    auto bell = inbox->bell.async_receive(asio::use_awaitable);
    co_await std::move(bell);
    timer.cancel();
  }
}

}  // namespace corvella
