#include "util/process.h"

#include "util/exit_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "util/lines.h"
#include "util/oneshot.h"
#include "util/text.h"

namespace corvella {

namespace {

namespace fs = std::filesystem;
using boost::system::error_code;

std::string system_reason(int error) { return std::system_category().message(error); }

Result<std::shared_ptr<ChildProcess>> not_started(int error) {
  return fail("The tool did not start: " + system_reason(error));
}

// The standard error tail: once it holds more than this, only the last error_keep bytes stay.
constexpr std::size_t error_hold = 4000;
constexpr std::size_t error_keep = 2000;

// How long the reaper keeps looking for members of a killed group that die late.
constexpr auto group_watch_time = std::chrono::seconds(5);
constexpr auto group_watch_step = std::chrono::milliseconds(20);
// How often the reaper looks for dead orphans that were reparented here.
constexpr auto orphan_scan_step = std::chrono::milliseconds(500);

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A close-on-exec pipe whose two ends are above the standard descriptors, so the child's dup2 calls
// cannot overwrite one with another (this program may run with a standard descriptor closed).
bool make_pipe(Fd& read_end, Fd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) < 0) return false;
  Fd fds[2] = {Fd(ends[0]), Fd(ends[1])};
  for (Fd& fd : fds) {
    if (fd.get() >= 3) continue;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    fd = Fd(moved);
  }
  read_end = std::move(fds[0]);
  write_end = std::move(fds[1]);
  return true;
}

// Everything the child needs between fork and exec, prepared beforehand: the child may only make
// async-signal-safe calls, so it must not allocate.
struct SpawnJob {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* folder = nullptr;  // null: stay where this program is
  int stdin_read = -1, stdout_write = -1, stderr_write = -1;
  bool errors_to_output = false;
  int report = -1;  // carries errno to the parent when the exec does not happen
  pid_t parent = 0;
  long fd_limit = 0;
  // The descriptor limit this program started with, given back to the child; unset: left as it is.
  bool give_back_files = false;
  struct rlimit files {};
  struct sigaction default_action {};
  sigset_t no_signals{};
  std::promise<int> result;  // the pid, or -errno when fork failed
};

[[noreturn]] void child_failed(int report, int error) {
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

void close_other_descriptors(int keep, long limit) {
  bool closed = true;
  if (keep > 3) closed = ::close_range(3, static_cast<unsigned>(keep) - 1, 0) == 0;
  if (closed) closed = ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) == 0;
  if (closed) return;
  for (long fd = 3; fd < limit; ++fd)
    if (fd != keep) ::close(static_cast<int>(fd));
}

[[noreturn]] void run_child(const SpawnJob& job) {
  if (::setsid() < 0) child_failed(job.report, errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) child_failed(job.report, errno);
  // The parent may have died before the death signal was asked for; nobody would kill us then.
  if (::getppid() != job.parent) ::_exit(127);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &job.default_action, nullptr);  // some refuse: fine
  ::sigprocmask(SIG_SETMASK, &job.no_signals, nullptr);
  // The pipe ends are all 3 or above, so dup2 makes a new descriptor without close-on-exec.
  if (::dup2(job.stdin_read, 0) < 0 || ::dup2(job.stdout_write, 1) < 0 ||
      ::dup2(job.errors_to_output ? job.stdout_write : job.stderr_write, 2) < 0)
    child_failed(job.report, errno);
  if (job.folder && ::chdir(job.folder) < 0) child_failed(job.report, errno);
  close_other_descriptors(job.report, job.fd_limit);
  if (job.give_back_files) ::setrlimit(RLIMIT_NOFILE, &job.files);
  ::execve(job.program, job.argv, job.envp);
  child_failed(job.report, errno);
}

// What /proc says of a process: its state letter, parent and session; nothing once it is gone.
struct ProcStat {
  char state;
  pid_t parent, session;
};

std::optional<ProcStat> proc_stat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[1024];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  // The name in parentheses may hold anything, so the fields are read after its last ')'.
  const char* after = std::strrchr(text, ')');
  char state = 0;
  int parent = 0, group = 0, session = 0;
  if (!after || std::sscanf(after + 1, " %c %d %d %d", &state, &parent, &group, &session) != 4) return std::nullopt;
  return ProcStat{state, static_cast<pid_t>(parent), static_cast<pid_t>(session)};
}

void add_numbers(const char* path, std::vector<pid_t>& out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  for (const char* p = text.c_str(); *p;) {
    char* end = nullptr;
    long value = std::strtol(p, &end, 10);
    if (end == p) break;
    if (value > 0) out.push_back(static_cast<pid_t>(value));
    p = end;
  }
}

// This process's children: each thread's list (a reparented orphan may hang on any thread), or where
// the kernel keeps no such list, every process whose parent this is.
std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> children;
  bool listed = false;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* task = ::readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      std::string path = std::string("/proc/self/task/") + task->d_name + "/children";
      listed = listed || ::access(path.c_str(), R_OK) == 0;
      add_numbers(path.c_str(), children);
    }
    ::closedir(tasks);
  }
  if (listed) return children;
  const pid_t self = ::getpid();
  if (DIR* all = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(all)) {
      char* end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end) continue;
      if (auto stat = proc_stat(static_cast<pid_t>(pid)); stat && stat->parent == self)
        children.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(all);
  }
  return children;
}

// The one thread that forks. PR_SET_PDEATHSIG fires when the thread that forked the child ends, not
// the process, so the forking thread must live as long as the program does; io_context and pool
// threads may end earlier. Between jobs it also reaps the members of killed groups that die late, and
// the dead orphans that were reparented here and that nobody waits for.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner* spawner = new Spawner;  // never destroyed: its thread runs until the program exits
    return *spawner;
  }

  // Forks for `job` and waits for the pid (or -errno).
  int spawn(SpawnJob& job) {
    auto result = job.result.get_future();
    {
      std::lock_guard hold(lock_);
      jobs_.push_back(&job);
    }
    wake_.notify_one();
    return result.get();
  }

  // The pid of a started child is the runner's until it has been reaped, so the orphan reaping leaves
  // it alone: its exit status belongs to its ChildState.
  void release(pid_t pid) {
    std::lock_guard hold(lock_);
    owned_.erase(pid);
  }

  // Keeps reaping the dead members of the group (which must no longer hold an unreaped child whose
  // status someone waits for) for a few seconds.
  void watch_group(pid_t pgid) {
    {
      std::lock_guard hold(lock_);
      auto until = std::chrono::steady_clock::now() + group_watch_time;
      auto known =
          std::find_if(groups_.begin(), groups_.end(), [pgid](const Group& g) { return g.pgid == pgid; });
      if (known != groups_.end())
        known->until = until;
      else
        groups_.push_back({pgid, until});
    }
    wake_.notify_one();
  }

 private:
  struct Group {
    pid_t pgid;
    std::chrono::steady_clock::time_point until;
  };

  Spawner() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    // No signal handler may run here, nor in a child before it resets its mask.
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock hold(lock_);
    for (;;) {
      if (!jobs_.empty()) {
        SpawnJob* job = jobs_.front();
        jobs_.pop_front();
        hold.unlock();
        pid_t pid = ::fork();
        if (pid == 0) run_child(*job);
        int error = errno;
        hold.lock();
        if (pid > 0) owned_.insert(pid);  // before anyone can learn the pid, so before it can be reaped
        job->result.set_value(pid < 0 ? -error : pid);
        continue;
      }
      wake_.wait_for(hold, groups_.empty() ? orphan_scan_step : group_watch_step);
      if (!jobs_.empty()) continue;
      reap_groups();
      auto now = std::chrono::steady_clock::now();
      if (now >= next_orphan_scan_) {
        next_orphan_scan_ = now + orphan_scan_step;
        reap_orphans();
      }
    }
  }

  // A dead child in a session other than this program's that the runner does not own was reparented
  // here: what a child left behind. Children in this program's own session belong to code in this
  // process (the GUI toolkit and its web processes), which waits for them itself.
  void reap_orphans() {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    const pid_t own_session = ::getsid(0);
    for (pid_t pid : children_of_this_process()) {
      if (owned_.contains(pid)) continue;
      auto stat = proc_stat(pid);
      if (!stat || stat->state != 'Z' || stat->session == own_session) continue;
      int status;
      ::waitpid(pid, &status, WNOHANG);
    }
  }

  void reap_groups() {
    auto now = std::chrono::steady_clock::now();
    std::erase_if(groups_, [this, now](const Group& g) {
      int status;
      for (pid_t r; (r = ::waitpid(-g.pgid, &status, WNOHANG)) > 0;) owned_.erase(r);
      bool empty = ::kill(-g.pgid, 0) < 0 && errno == ESRCH;
      return empty || now >= g.until;
    });
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<SpawnJob*> jobs_;
  std::vector<Group> groups_;
  std::unordered_set<pid_t> owned_;
  std::chrono::steady_clock::time_point next_orphan_scan_{};
};

// A write to the pipe of a child that has ended must fail with EPIPE, not end this program.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

bool is_program_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

namespace process_detail {

// What the asynchronous work shares. The handlers hold it, so it outlives the ChildProcess until the
// last of them ran; the ChildProcess only marks it closed.
struct ChildState : std::enable_shared_from_this<ChildState> {
  ChildState(asio::io_context& io, pid_t pid)
      : io(io),
        pid(pid),
        input(io),
        output(io),
        errors(io),
        exit_watch(io),
        out_buf(std::size_t{64} * 1024),
        err_buf(std::size_t{8} * 1024) {}
  ~ChildState();

  void read_output();
  void on_output(const error_code& ec, std::size_t n);
  bool take_output(std::string_view bytes);  // false when a line passed the limit
  void end_output(bool close_pipe);
  void read_errors();
  void on_errors(const error_code& ec, std::size_t n);
  void watch_exit();
  void on_exit_ready(const error_code& ec);
  void write_next();  // with `lock` held
  void on_written(const error_code& ec, std::size_t n);
  void kill_tree();

  // These need `lock` held.
  void reap_child();
  void reap_group();
  void record_exit(int status);
  bool finished() const { return reaped && output_ended && errors_ended; }
  void finish_if_done(std::unique_lock<std::mutex>& hold);  // unlocks when it completes the waiters
  int exit_code() const { return status_known && WIFEXITED(exit_status) ? WEXITSTATUS(exit_status) : -1; }

  // Posts the exit code to a waiting coroutine on its own executor.
  using Waiter = std::move_only_function<void(int)>;
  void add_waiter(Waiter waiter);

  asio::io_context& io;
  const pid_t pid;  // also the process group and the session
  mutable std::mutex lock;
  std::atomic<bool> closed{false};  // the ChildProcess is gone: no more callbacks

  // Every call on these descriptors is made with `lock` held.
  asio::posix::stream_descriptor input, output, errors, exit_watch;

  std::deque<std::string> queue;  // lines for standard input, each with its line feed
  std::size_t queued_bytes = 0;
  std::size_t front_written = 0;
  bool writing = false;
  bool input_closed = false;

  // Set once by read_lines; then only the output reading touches them, one handler at a time.
  std::function<void(std::string_view)> on_line;
  std::function<void()> on_end;
  bool reading = false;
  bool raw = false;  // read_bytes: output goes to on_line unsplit
  std::string pending;
  std::vector<char> out_buf, err_buf;

  std::string error_bytes;  // the tail of standard error

  bool reaped = false, output_ended = false, errors_ended = false, killed = false, done = false;
  bool status_known = false;
  int exit_status = 0;
  std::vector<Waiter> waiters;
  std::vector<Waiter> exit_waiters;  // told once the child itself is reaped
};

}  // namespace process_detail

using process_detail::ChildState;

namespace {

// Every child that may still run, for kill_all_children.
struct Registry {
  std::mutex lock;
  std::unordered_map<const ChildState*, std::weak_ptr<ChildState>> live;
};

Registry& registry() {
  static Registry* r = new Registry;  // used at exit, after static destructors may have run
  return *r;
}

}  // namespace

ChildState::~ChildState() {
  {
    std::lock_guard hold(registry().lock);
    registry().live.erase(this);
  }
  if (reaped) return;
  // Only when the io_context went away before the exit was seen.
  ::kill(-pid, SIGKILL);
  int status;
  if (::waitpid(pid, &status, WNOHANG) == pid) Spawner::get().release(pid);
  else Spawner::get().watch_group(pid);
}

void ChildState::read_output() {
  std::lock_guard hold(lock);
  output.async_read_some(
      asio::buffer(out_buf),
      [self = shared_from_this()](const error_code& ec, std::size_t n) { self->on_output(ec, n); });
}

void ChildState::on_output(const error_code& ec, std::size_t n) {
  if (n > 0 && !take_output(std::string_view(out_buf.data(), n))) return end_output(true);
  if (ec) {
    if (!pending.empty() && !closed && on_line) on_line(pending);
    pending.clear();
    return end_output(false);
  }
  read_output();
}

bool ChildState::take_output(std::string_view bytes) {
  if (raw) {
    if (!closed && on_line) on_line(bytes);
    return true;
  }
  std::size_t scanned = pending.size();  // the pending bytes hold no line feed
  pending.append(bytes);
  std::size_t start = 0;
  for (std::size_t nl; (nl = pending.find('\n', scanned)) != std::string::npos; start = scanned = nl + 1) {
    std::string_view line(pending.data() + start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > max_pending_line) return false;
    if (!closed && on_line) on_line(line);
  }
  pending.erase(0, start);
  return pending.size() <= max_pending_line;
}

void ChildState::end_output(bool close_pipe) {
  std::function<void(std::string_view)> line_callback;
  std::function<void()> end_callback;
  {
    std::lock_guard hold(lock);
    if (close_pipe) {
      // The child then gets EPIPE rather than blocking on a pipe nobody reads.
      error_code ignored;
      output.close(ignored);
      pending.clear();
      pending.shrink_to_fit();
    }
    // The callbacks are let go once they are done with: they often hold the owner of this child.
    line_callback = std::exchange(on_line, nullptr);
    end_callback = std::exchange(on_end, nullptr);
  }
  if (!closed && end_callback) end_callback();
  line_callback = nullptr;  // outside the lock: this may end the ChildProcess
  end_callback = nullptr;
  std::unique_lock hold(lock);
  output_ended = true;
  reap_group();
  finish_if_done(hold);
}

void ChildState::read_errors() {
  std::lock_guard hold(lock);
  errors.async_read_some(
      asio::buffer(err_buf),
      [self = shared_from_this()](const error_code& ec, std::size_t n) { self->on_errors(ec, n); });
}

void ChildState::on_errors(const error_code& ec, std::size_t n) {
  {
    std::unique_lock hold(lock);
    error_bytes.append(err_buf.data(), n);
    if (error_bytes.size() > error_hold) error_bytes.erase(0, error_bytes.size() - error_keep);
    if (ec) {
      errors_ended = true;
      reap_group();
      finish_if_done(hold);
      return;
    }
  }
  read_errors();
}

void ChildState::watch_exit() {
  std::lock_guard hold(lock);
  exit_watch.async_wait(asio::posix::stream_descriptor::wait_read,
                        [self = shared_from_this()](const error_code& ec) { self->on_exit_ready(ec); });
}

void ChildState::on_exit_ready(const error_code& ec) {
  std::unique_lock hold(lock);
  reap_child();
  if (!reaped) {
    if (!ec)
      exit_watch.async_wait(asio::posix::stream_descriptor::wait_read,
                            [self = shared_from_this()](const error_code& ec) { self->on_exit_ready(ec); });
    return;
  }
  // What the child left behind in its group and that already died was reparented here.
  reap_group();
  error_code ignored;
  exit_watch.close(ignored);
  finish_if_done(hold);
}

void ChildState::reap_child() {
  if (reaped) return;
  int status;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) {
    record_exit(status);
  } else if (r < 0 && errno == ECHILD) {
    reaped = true;  // someone else reaped it; its status is lost
    Spawner::get().release(pid);
  }
}

void ChildState::reap_group() {
  // Only this child's group: other parts of the program (the GUI toolkit) wait for children of their own.
  int status;
  for (pid_t r; (r = ::waitpid(-pid, &status, WNOHANG)) > 0;)
    if (r == pid && !reaped) record_exit(status);
}

void ChildState::record_exit(int status) {
  reaped = true;
  Spawner::get().release(pid);
  status_known = true;
  exit_status = status;
  // Members of a killed group may die after the child did.
  if (killed) Spawner::get().watch_group(pid);
}

void ChildState::finish_if_done(std::unique_lock<std::mutex>& hold) {
  std::vector<Waiter> exited_now;
  if (reaped && !exit_waiters.empty()) exited_now = std::move(exit_waiters);
  std::vector<Waiter> ready;
  if (!done && finished()) {
    done = true;
    ready = std::move(waiters);
  }
  if (exited_now.empty() && ready.empty()) return;
  int code = exit_code();
  hold.unlock();
  for (auto& w : exited_now) w(code);
  for (auto& w : ready) w(code);
}

void ChildState::add_waiter(Waiter waiter) {
  int code;
  {
    std::lock_guard hold(lock);
    if (!done) {
      waiters.push_back(std::move(waiter));
      return;
    }
    code = exit_code();
  }
  waiter(code);
}

void ChildState::write_next() {
  const std::string& line = queue.front();
  input.async_write_some(
      asio::buffer(line.data() + front_written, line.size() - front_written),
      [self = shared_from_this()](const error_code& ec, std::size_t n) { self->on_written(ec, n); });
}

void ChildState::on_written(const error_code& ec, std::size_t n) {
  std::lock_guard hold(lock);
  error_code ignored;
  if (ec) {
    queue.clear();
    queued_bytes = 0;
    writing = false;
    input_closed = true;
    input.close(ignored);
    return;
  }
  if (queue.empty()) return;  // dropped by the ChildProcess's end after this write was done
  front_written += n;
  if (front_written == queue.front().size()) {
    queued_bytes -= queue.front().size();
    queue.pop_front();
    front_written = 0;
  }
  if (!queue.empty()) return write_next();
  writing = false;
  if (input_closed) input.close(ignored);
}

void ChildState::kill_tree() {
  std::unique_lock hold(lock);
  // Once the child is reaped its group may be empty and its number given to another. But while an
  // output stream is still open, something the child started still holds it, most likely in the group.
  if (finished()) return;
  killed = true;
  ::kill(-pid, SIGKILL);
  if (reaped) Spawner::get().watch_group(pid);
  reap_group();
  finish_if_done(hold);
}

struct ChildProcess::Impl {
  std::shared_ptr<ChildState> state;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

namespace {

// The command's words and environment as exec wants them: NUL-ended texts and the arrays that point into
// them, all made before the fork.
struct ExecWords {
  std::string program;
  std::vector<std::string> words;
  std::vector<char*> argv;
  std::vector<std::string> vars;
  std::vector<char*> envp;
  std::string folder;

  explicit ExecWords(const ChildCommand& command) : program(command.program.string()) {
    words.reserve(command.args.size() + 1);
    words.push_back(program);
    words.insert(words.end(), command.args.begin(), command.args.end());
    argv.reserve(words.size() + 1);
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    vars.reserve(command.env.size());
    for (const auto& [name, value] : command.env) {
      std::string& var = vars.emplace_back(name);
      var += '=';
      var += value;
    }
    envp.reserve(vars.size() + 1);
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    if (command.folder) folder = command.folder->string();
  }
  ExecWords(const ExecWords&) = delete;
  ExecWords& operator=(const ExecWords&) = delete;
};

// The child's standard streams (a pipe each, or /dev/null where the command asks) and the pipe by which
// a child that fails before its exec reports its errno.
struct ChildEnds {
  Fd stdin_read, stdin_write, stdout_read, stdout_write, stderr_read, stderr_write, report_read, report_write;
};

// 0, or the errno of the failure.
int make_child_ends(const ChildCommand& command, ChildEnds& e) {
  if (command.null_input) {
    Fd null_device(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_device.get() < 0) return errno;
    // Above the standard descriptors, like the pipe ends, so the child's dup2 calls cannot clash.
    e.stdin_read = Fd(::fcntl(null_device.get(), F_DUPFD_CLOEXEC, 3));
    if (e.stdin_read.get() < 0) return errno;
  }
  if (command.null_output) {
    for (Fd* end : {&e.stdout_write, &e.stderr_write}) {
      Fd null_device(::open("/dev/null", O_WRONLY | O_CLOEXEC));
      if (null_device.get() < 0) return errno;
      *end = Fd(::fcntl(null_device.get(), F_DUPFD_CLOEXEC, 3));
      if (end->get() < 0) return errno;
    }
  }
  if ((!command.null_input && !make_pipe(e.stdin_read, e.stdin_write)) ||
      (!command.null_output && (!make_pipe(e.stdout_read, e.stdout_write) || !make_pipe(e.stderr_read, e.stderr_write))) ||
      !make_pipe(e.report_read, e.report_write))
    return errno;
  return 0;
}

}  // namespace

Result<std::shared_ptr<ChildProcess>> ChildProcess::start(asio::io_context& io, const ChildCommand& command) {
  ignore_sigpipe();

  ExecWords exec(command);
  ChildEnds ends_made;
  if (int error = make_child_ends(command, ends_made)) return not_started(error);
  auto& [stdin_read, stdin_write, stdout_read, stdout_write, stderr_read, stderr_write, report_read, report_write] = ends_made;

  SpawnJob job;
  job.program = exec.program.c_str();
  job.argv = exec.argv.data();
  job.envp = exec.envp.data();
  job.folder = command.folder ? exec.folder.c_str() : nullptr;
  job.stdin_read = stdin_read.get();
  job.stdout_write = stdout_write.get();
  job.stderr_write = stderr_write.get();
  job.errors_to_output = command.errors_to_output;
  job.report = report_write.get();
  job.parent = ::getpid();
  struct rlimit files {};
  job.fd_limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                     ? static_cast<long>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                     : 1 << 20;
  if (auto before = starting_descriptor_limit(); before != files.rlim_cur) {
    job.give_back_files = true;
    job.files = rlimit{before, files.rlim_max};
  }
  job.default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&job.default_action.sa_mask);
  ::sigemptyset(&job.no_signals);

  int spawned = Spawner::get().spawn(job);
  if (spawned < 0) return not_started(-spawned);
  const pid_t pid = spawned;
  stdin_read.reset();
  stdout_write.reset();
  stderr_write.reset();
  report_write.reset();

  // The report pipe closes at the exec; before that, a failing child sends its errno.
  int child_error = 0;
  ssize_t got;
  while ((got = ::read(report_read.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  auto reap_now = [pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Spawner::get().release(pid);
  };
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    reap_now();
    return not_started(child_error);
  }

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) {
    int error = errno;
    ::kill(-pid, SIGKILL);
    reap_now();
    return not_started(error);
  }

  auto state = std::make_shared<ChildState>(io, pid);
  {
    std::lock_guard hold(registry().lock);
    registry().live.emplace(state.get(), state);
  }
  std::pair<asio::posix::stream_descriptor*, Fd*> ends[] = {
      {&state->input, &stdin_write},
      {&state->output, &stdout_read},
      {&state->errors, &stderr_read},
      {&state->exit_watch, &pidfd},
  };
  if (command.null_input) state->input_closed = true;
  if (command.null_output) state->output_ended = state->errors_ended = true;
  for (auto [descriptor, fd] : ends) {
    if (fd->get() < 0) continue;  // no input pipe
    error_code ec;
    descriptor->assign(fd->get(), ec);
    if (ec) return not_started(ec.value());  // the state kills and reaps the child
    fd->release();
  }
  if (!command.null_output) state->read_errors();
  state->watch_exit();
  return std::shared_ptr<ChildProcess>(new ChildProcess(std::make_unique<Impl>(Impl{std::move(state)})));
}

ChildProcess::~ChildProcess() {
  ChildState& s = *impl_->state;
  s.closed = true;
  s.kill_tree();
  // The exit watch stays: its handler reaps the killed child, or the state does when the io_context
  // goes away first.
  std::unique_lock hold(s.lock);
  s.queue.clear();
  s.input_closed = true;
  error_code ignored;
  s.input.close(ignored);
  s.output.close(ignored);
  s.errors.close(ignored);
  if (!s.reading) s.output_ended = true;  // nobody will read it now
  s.finish_if_done(hold);
}

pid_t ChildProcess::pid() const { return impl_->state->pid; }

void ChildProcess::read_lines(std::function<void(std::string_view line)> on_line,
                              std::function<void()> on_end) {
  ChildState& s = *impl_->state;
  {
    std::lock_guard hold(s.lock);
    if (s.reading) return;
    s.reading = true;
    s.on_line = std::move(on_line);
    s.on_end = std::move(on_end);
  }
  s.read_output();
}

void ChildProcess::read_bytes(std::function<void(std::string_view bytes)> on_bytes,
                              std::function<void()> on_end) {
  ChildState& s = *impl_->state;
  {
    std::lock_guard hold(s.lock);
    if (s.reading) return;
    s.reading = true;
    s.raw = true;
    s.on_line = std::move(on_bytes);
    s.on_end = std::move(on_end);
  }
  s.read_output();
}

std::string ChildProcess::error_bytes() const {
  std::lock_guard hold(impl_->state->lock);
  return impl_->state->error_bytes;
}

std::string ChildProcess::error_tail() const {
  std::string bytes;
  {
    std::lock_guard hold(impl_->state->lock);
    bytes = impl_->state->error_bytes;
  }
  std::string text = lossy_utf8(bytes);
  std::string_view rest = text;
  for (;;) {
    std::size_t nl = rest.rfind('\n');
    std::string_view line = trim_white_space(nl == std::string_view::npos ? rest : rest.substr(nl + 1));
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) return {};
    rest = rest.substr(0, nl);
  }
}

bool ChildProcess::write_line(std::string line) {
  ChildState& s = *impl_->state;
  std::lock_guard hold(s.lock);
  if (s.input_closed) return false;
  // A child that stopped reading would otherwise let the queue grow for as long as lines come.
  if (s.queued_bytes + line.size() + 1 > input_queue_limit) return false;
  line += '\n';
  s.queued_bytes += line.size();
  s.queue.push_back(std::move(line));
  if (s.writing) return true;
  s.writing = true;
  s.write_next();
  return true;
}

void ChildProcess::close_input() {
  ChildState& s = *impl_->state;
  std::lock_guard hold(s.lock);
  s.input_closed = true;
  if (s.writing) return;  // closed once the queued lines are written
  error_code ignored;
  s.input.close(ignored);
}

void ChildProcess::kill_tree() { impl_->state->kill_tree(); }

void ChildProcess::signal_tree(int signal) {
  ChildState& s = *impl_->state;
  std::lock_guard hold(s.lock);
  if (!s.finished()) ::kill(-s.pid, signal);
}

void ChildProcess::on_exit(std::function<void(int)> f) {
  ChildState& s = *impl_->state;
  int code;
  {
    std::lock_guard hold(s.lock);
    if (!s.reaped) {
      s.exit_waiters.emplace_back([f = std::move(f)](int c) { f(c); });
      return;
    }
    code = s.exit_code();
  }
  f(code);
}

namespace {

asio::awaitable<int> wait_for(std::shared_ptr<ChildState> state) {
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto initiate = [state](auto handler) {
    // Never resumed on the thread that saw the end: that may be any thread, even one inside kill_tree.
    auto work = asio::make_work_guard(asio::get_associated_executor(handler, state->io.get_executor()));
    state->add_waiter([handler = std::move(handler), work = std::move(work)](int code) mutable {
      asio::post(work.get_executor(),
                 [handler = std::move(handler), code]() mutable { std::move(handler)(code); });
      work.reset();
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(int)>(initiate,
                                                                                    asio::use_awaitable);
}

}  // namespace

// The state is taken now, as an argument, not when the awaitable first runs.
asio::awaitable<int> ChildProcess::wait_exit() { return wait_for(impl_->state); }

bool ChildProcess::exited() const {
  std::lock_guard hold(impl_->state->lock);
  return impl_->state->reaped;
}

int ChildProcess::exit_signal() const {
  std::lock_guard hold(impl_->state->lock);
  const auto& st = *impl_->state;
  return st.status_known && WIFSIGNALED(st.exit_status) ? WTERMSIG(st.exit_status) : 0;
}

namespace {

// RLIM_INFINITY until the limit was raised: then the soft limit from before.
std::atomic<rlim_t> soft_files_before = RLIM_INFINITY;

}  // namespace

void raise_descriptor_limit() {
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  const rlim_t before = files.rlim_cur;
  files.rlim_cur = files.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return;
  rlim_t unset = RLIM_INFINITY;
  soft_files_before.compare_exchange_strong(unset, before);
}

rlim_t starting_descriptor_limit() {
  rlim_t before = soft_files_before.load();
  if (before != RLIM_INFINITY) return before;
  struct rlimit files {};
  return ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : RLIM_INFINITY;
}

void give_back_descriptor_limit() {
  rlim_t before = soft_files_before.load();
  struct rlimit files {};
  if (before == RLIM_INFINITY || ::getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  files.rlim_cur = before;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

namespace {

// The mark's entry as it starts in a marked process's environment: "CORVELLA_RUN_MARK=<this program's
// token>-". Made once, before the watcher is forked, so that the watcher only reads it.
const std::string& mark_prefix() {
  static const std::string* prefix = [] {
    unsigned char bytes[12];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
      auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      std::memcpy(bytes, &now, std::min(sizeof now, sizeof bytes));
    }
    static constexpr char hex[] = "0123456789abcdef";
    auto* made = new std::string(std::string(run_mark_name) + "=");  // used at exit: never destroyed
    for (unsigned char b : bytes) {
      *made += hex[b >> 4];
      *made += hex[b & 15];
    }
    *made += '-';
    return made;
  }();
  return *prefix;
}

// Whether the environment the process started with has an entry that begins with `prefix`. Only
// system calls and the caller's buffer: the watcher runs this in a child forked from many threads.
bool environment_has(long pid, std::string_view prefix, char* buffer, std::size_t size) {
  char path[40] = "/proc/";
  char digits[24];
  int n = 0;
  for (long v = pid; v > 0 && n < 20; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  std::size_t at = 6;
  while (n > 0) path[at++] = digits[--n];
  std::memcpy(path + at, "/environ", 9);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The buffer holds the last bytes of the read before (ending in the byte in front of the next one)
  // and then the new ones; a zero in front stands for the start of the environment.
  const std::size_t overlap = prefix.size();
  buffer[overlap - 1] = '\0';
  std::size_t kept = 1;
  bool found = false;
  while (!found) {
    char* room = buffer + overlap - kept;
    ssize_t got = ::read(fd, room + kept, size - overlap);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const std::size_t have = kept + static_cast<std::size_t>(got);
    for (std::size_t i = 0; i + prefix.size() < have + 1 && !found; ++i)
      found = room[i] == '\0' && i + 1 + prefix.size() <= have &&
              std::memcmp(room + i + 1, prefix.data(), prefix.size()) == 0;
    kept = std::min(have, overlap);
    std::memmove(buffer + overlap - kept, room + have - kept, kept);
  }
  ::close(fd);
  return found;
}

// SIGKILL to every process whose environment carries this program's mark, in rounds for those forked
// meanwhile. The directory is read with getdents64, which needs no memory of its own.
void end_all_marked(std::string_view prefix, char* buffer, std::size_t size) {
  const pid_t self = ::getpid();
  alignas(8) char entries[8192];
  for (int round = 0; round < 20; ++round) {
    int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    bool found = false;
    for (long got; (got = ::syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0;) {
      for (long at = 0; at < got;) {
        struct Entry {
          std::uint64_t inode;
          std::int64_t offset;
          unsigned short length;
          unsigned char type;
          char name[1];
        };
        const auto* e = reinterpret_cast<const Entry*>(entries + at);
        at += e->length;
        long pid = 0;
        const char* c = e->name;
        for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
        if (*c || pid <= 0 || pid == self) continue;
        if (environment_has(pid, prefix, buffer, size) && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0)
          found = true;
      }
    }
    ::close(dir);
    if (!found) return;
    struct timespec pause {0, 5'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

constexpr std::size_t environment_room = std::size_t{64} * 1024;
pid_t watcher_pid = 0;

// A small process that outlives this one: its pipe's only writer is this program, so the pipe ends when
// the program does, however it ends (a kill -9 included), and the watcher then ends the marked
// processes. It keeps no descriptor but the pipe and leaves the terminal's session, so that a Ctrl+C
// meant for the program does not end it first.
void start_watcher() {
  const std::string& prefix = mark_prefix();
  static char* buffer = new char[environment_room + prefix.size()];
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int keep = ends[0];
    if (keep > 0) ::close_range(0, static_cast<unsigned>(keep) - 1, 0);
    ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    char byte;
    while (::read(keep, &byte, 1) != 0 && errno == EINTR) {
    }
    end_all_marked(prefix, buffer, environment_room + prefix.size());
    ::_exit(0);
  }
  ::close(ends[0]);
  if (pid < 0) {
    ::close(ends[1]);
    return;
  }
  watcher_pid = pid;  // the write end stays open for as long as this program runs
}

}  // namespace

std::string_view run_mark_prefix() { return mark_prefix(); }

pid_t exit_watcher_pid() { return watcher_pid; }

void become_subreaper() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  Spawner::get();  // its thread reaps the orphans from now on, even before the first child
  static std::once_flag watching;
  std::call_once(watching, start_watcher);
}

void kill_all_children() {
  std::vector<std::weak_ptr<ChildState>> children;
  {
    std::lock_guard hold(registry().lock);
    for (auto& [key, child] : registry().live) children.push_back(child);
  }
  // Only the signal: at exit the io_context may be gone, so nothing here may complete a waiter.
  for (auto& weak : children) {
    if (auto child = weak.lock()) {
      std::lock_guard hold(child->lock);
      if (!child->finished()) ::kill(-child->pid, SIGKILL);
    }
  }
  // What the children left behind: the orphans reparented here (in another session than this
  // program's, which is the toolkit's own), and the runs' processes that left their groups.
  const pid_t own_session = ::getsid(0);
  for (pid_t pid : children_of_this_process()) {
    auto stat = proc_stat(pid);
    if (pid != watcher_pid && stat && stat->state != 'Z' && stat->session != own_session) ::kill(pid, SIGKILL);
  }
  std::vector<char> buffer(environment_room + mark_prefix().size());
  end_all_marked(mark_prefix(), buffer.data(), buffer.size());
}

Environment child_environment() {
  Environment env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

void set_env(Environment& env, std::string_view name, std::string_view value) {
  auto first = std::find_if(env.begin(), env.end(), [&](const auto& var) { return var.first == name; });
  if (first == env.end()) {
    env.emplace_back(std::string(name), std::string(value));
    return;
  }
  first->second = value;
  // A later duplicate would leave it to the child which of the two counts.
  env.erase(std::remove_if(first + 1, env.end(), [&](const auto& var) { return var.first == name; }),
            env.end());
}

void remove_env(Environment& env, std::string_view name) {
  std::erase_if(env, [&](const auto& var) { return var.first == name; });
}

std::optional<fs::path> find_program(std::string_view name, const std::vector<fs::path>& places) {
  for (const auto& place : places)
    if (is_program_file(place)) return place;
  // A name with a slash is a path, not something to look up; joined to an entry it would even replace it.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view entries(path);
  while (!entries.empty()) {
    std::size_t colon = entries.find(':');
    std::string_view entry = entries.substr(0, colon);
    entries = colon == std::string_view::npos ? std::string_view() : entries.substr(colon + 1);
    // An empty or relative entry means the working folder, which is never searched.
    if (!entry.starts_with('/')) continue;
    fs::path candidate = fs::path(entry) / name;
    if (is_program_file(candidate)) return candidate;
  }
  return std::nullopt;
}

void append_capped_line(std::string& text, std::string_view line) {
  constexpr std::size_t cap = 60000, keep = 30000;
  text.append(line);
  if (text.size() >= cap) {
    std::size_t cut = text.size() - keep;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    text.erase(0, cut);
  }
  text += '\n';
}

asio::io_context* event_loop_of(const asio::any_io_executor& ex) {
  using Plain = asio::io_context::executor_type;
  if (const auto* plain = ex.target<Plain>()) return &plain->context();
  if (const auto* strand = ex.target<asio::strand<Plain>>()) return &strand->get_inner_executor().context();
  return nullptr;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the io_context outlives its tasks
asio::awaitable<Result<std::optional<FinishedRun>>> run_within(asio::io_context& io, ChildCommand command,
                                                               std::chrono::milliseconds limit) {
  auto started = ChildProcess::start(io, command);
  if (!started) co_return fail(started.error());
  auto child = *started;
  auto output = std::make_shared<std::pair<std::mutex, std::string>>();
  child->read_bytes(
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      [output](std::string_view bytes) {
        std::lock_guard hold(output->first);
        output->second.append(bytes);
      },
      [] {});
  auto ended = make_one_shot<int>();
  asio::co_spawn(
      io,
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): its captures are values
      [child, ended]() -> asio::awaitable<void> {
        auto exiting = child->wait_exit();
        ended->set(co_await std::move(exiting));
      },
      asio::detached);
  auto waiting = OneShot<int>::wait(ended, limit);
  auto code = co_await std::move(waiting);
  if (!code) {
    child->kill_tree();
    co_return std::optional<FinishedRun>();
  }
  FinishedRun run{*code, {}, child->error_bytes()};
  {
    std::lock_guard hold(output->first);
    run.out = std::move(output->second);
  }
  co_return std::optional<FinishedRun>(std::move(run));
}

}  // namespace corvella
