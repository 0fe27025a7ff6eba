#pragma once
// The process runner: agent programs and other helpers run as children with no terminal, each in a
// session and process group of its own, killed when this program dies (PR_SET_PDEATHSIG) and, as a
// tree, when they are stopped or when this program ends. This program is a child subreaper, so what a
// child leaves behind is reparented here: it is reaped with its group, or, dying later, by the runner's
// own thread, which never reaps a child that the runner or other code of this program waits for.
//
// Threads: start() may be called from any thread; the output callbacks run on the io_context's threads,
// one call at a time per stream; write_line, close_input and kill_tree may be called from any thread.
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "util/json.h"
#include "util/result.h"

namespace corvella {

namespace asio = boost::asio;

using Environment = std::vector<std::pair<std::string, std::string>>;

// This program's own environment as the system lists it now.
Environment child_environment();
// Sets (replacing in place) or removes one variable of an environment list.
void set_env(Environment& env, std::string_view name, std::string_view value);
void remove_env(Environment& env, std::string_view name);

// The first of `places` that is an executable file, else the first `name` on PATH that is one.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  const std::vector<std::filesystem::path>& places = {});

struct ChildCommand {
  std::filesystem::path program;  // a full path
  std::vector<std::string> args;  // after the program's own name
  std::optional<std::filesystem::path> folder;  // working folder; this program's own when absent
  Environment env;                // the child's whole environment
  // Standard error goes into the output pipe, so read_lines sees both streams' lines in the order the
  // child wrote them (error_tail then stays empty).
  bool errors_to_output = false;
  bool null_input = false;        // standard input is /dev/null instead of a pipe (write_line drops)
  // Standard output and error go to /dev/null: for a starter whose own children may keep what they
  // inherited open for as long as they run, so that its end is not waited past. Nothing is read.
  bool null_output = false;
};

class ChildProcess : public std::enable_shared_from_this<ChildProcess> {
 public:
  // Starts the program with standard input, output and error piped. Fails with "The tool did not
  // start: <the system's reason>" (also when the program cannot be executed).
  static Result<std::shared_ptr<ChildProcess>> start(asio::io_context& io, const ChildCommand& command);

  ~ChildProcess();  // kills the tree if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const;

  // Reads standard output line by line (each without its line feed and a carriage return before it);
  // calls on_line for each, in order, then on_end once when the output ended (or a line passed 16 MiB,
  // which ends the reading). Standard error is read at the same time into a tail of its own. Call once.
  void read_lines(std::function<void(std::string_view line)> on_line, std::function<void()> on_end);

  // Like read_lines, but hands on the bytes of standard output as they come, unsplit and unlimited.
  // Call once, instead of read_lines.
  void read_bytes(std::function<void(std::string_view bytes)> on_bytes, std::function<void()> on_end);

  // What the child wrote to standard error, as bytes (the tail rule of error_tail applies).
  std::string error_bytes() const;

  // The last non-empty line of what the child wrote to standard error (only the last 2,000 bytes are
  // kept once it passed 4,000), trimmed; empty when it wrote nothing. Complete once on_end has run and
  // the error stream ended (wait_exit waits for both).
  std::string error_tail() const;

  // Queues one line for standard input (a line feed is added); never blocks. Dropped once the input is
  // closed or a write failed, and while the lines the child has not read yet hold input_queue_limit
  // bytes: false then.
  static constexpr std::size_t input_queue_limit = std::size_t{8} * 1024 * 1024;
  bool write_line(std::string line);
  void close_input();

  // SIGKILL to the child's whole process group; harmless when it already ended.
  void kill_tree();
  // Another signal to the whole group, under the same rule.
  void signal_tree(int signal);

  // Waits until the child has exited and both its output streams have ended; gives the exit code, or
  // -1 when a signal ended it. Any number of waiters.
  asio::awaitable<int> wait_exit();
  bool exited() const;
  // The signal that ended the child, once it has exited; 0 when it exited by itself or still runs.
  int exit_signal() const;
  // Calls `f` with the exit code (-1 for a signal) once the child itself has exited, even while what it
  // left running still holds its output open; at once when it already has. Runs on whatever thread saw
  // the exit, so `f` must be quick and must not call back into this object.
  void on_exit(std::function<void(int)> f);

 private:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A child that speaks JSON lines on its standard input and output: a thin layer over ChildProcess.
// Each line of its output that parses goes to the line handler, one at a time and in order (others are
// skipped); once the output ended and the child exited (its error output then gets at most one more
// second), the close handler is called once, on the io_context, with the reason: the last line of its
// error output, else "The tool closed (code N)" (-1 for a signal).
class LineProcess {
 public:
  // Set once the close handler's turn came, or once the last copy of the handle went.
  bool closed() const;
  pid_t pid() const;

 private:
  struct Shared;
  explicit LineProcess(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // When the last copy goes, the child's whole group is killed and its input closed; the close handler
  // still runs once its output has ended.
  std::shared_ptr<Shared> shared_;

  friend Result<LineProcess> start_line_process(asio::io_context& io, const ChildCommand& command,
                                                std::function<void(json::value)> on_line,
                                                std::function<void(std::string reason)> on_close);
  friend bool send_line(const LineProcess& process, const json::value& value);
};

// Starts the program with its three streams piped; fails as ChildProcess::start does.
Result<LineProcess> start_line_process(asio::io_context& io, const ChildCommand& command,
                                       std::function<void(json::value)> on_line,
                                       std::function<void(std::string reason)> on_close);

// Queues the value as one compact JSON line for the child's input; never blocks. Dropped once the input
// is closed or the child has left the limit of unread lines waiting: false then.
bool send_line(const LineProcess& process, const json::value& value);

// Once at start-up: makes this program a child subreaper and starts reaping the orphans that come to it
// (dead children in a session other than this program's that no ChildProcess owns). It also forks a
// watcher that outlives this program and, when the program ends in any way, ends every process whose
// environment carries the program's mark.
void become_subreaper();

// The environment variable that marks a shell run's processes, and its value's start that is this
// program's own: "CORVELLA_RUN_MARK=<token>-". A run adds its own part after it.
inline constexpr const char* run_mark_name = "CORVELLA_RUN_MARK";
std::string_view run_mark_prefix();

// Once at start-up: raises this program's soft limit on open descriptors to its hard one, for the
// network server's connections. Every program started here gets the soft limit from before back:
// programs that use select() break above 1,024 descriptors.
void raise_descriptor_limit();
// The soft limit this program started with (the network server reads the raised one itself, with
// getrlimit); the current one when it was never raised.
rlim_t starting_descriptor_limit();
// Sets this program's own soft limit back to the one it started with: before it replaces itself with
// another program.
void give_back_descriptor_limit();

// At exit: SIGKILL to the process group of every child that is still alive, to the orphans reparented
// here, and to every marked process.
void kill_all_children();

// Appends the line and a line feed; once the text holds 60,000 bytes or more (not counting that line
// feed), only the last 30,000 bytes stay, cut forward to a UTF-8 character boundary.
void append_capped_line(std::string& text, std::string_view line);

// What a program that ran to its end left: its exit code (-1 for a signal) and both outputs' bytes.
struct FinishedRun {
  int code = -1;
  std::string out, err;
};
// Runs the program on `io` with both outputs captured and waits for its end; nothing when `limit` passes
// first, and then its whole tree is killed. Fails as start() does.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the io_context outlives its tasks
asio::awaitable<Result<std::optional<FinishedRun>>> run_within(asio::io_context& io, ChildCommand command,
                                                               std::chrono::milliseconds limit);

// The event loop an executor runs on, whether plain or through a strand; null when it is not an io_context.
asio::io_context* event_loop_of(const asio::any_io_executor& ex);

}  // namespace corvella
