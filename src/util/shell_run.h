#pragma once
// One line of bash in a folder, for the folder commands that the user allows an agent to run: the
// line's output comes back line by line as it is written, then its exit code. The line runs as
// `/bin/bash --noprofile --norc -c <line>` in a session and process group of its own; when the run ends
// for any reason (its end, a time limit, a stop) everything it started is ended: the group, and also
// the processes that left the group with setsid, which are found by a mark in their environment.
//
// What holds: every process that keeps the environment it was started with is ended. A program that
// starts a child with an environment of its own making (env -i, a daemon that scrubs its environment)
// and calls setsid escapes, as it would escape any mark short of a cgroup.
#include <boost/asio.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/oneshot.h"
#include "util/process.h"
#include "util/result.h"
#include "util/stop.h"

namespace corvella {

namespace asio = boost::asio;

// Called in the runner's own task, once per line, in order: the run's output buffer and the line
// (valid UTF-8, without its line end or trailing white space).
using ShellLineHandler = std::function<void(std::string& output, std::string_view line)>;

struct ShellRun {
  std::string line;
  // In place of the bash line: a program run from its argument list, in its own folder and environment
  // (the run's mark is added to it). Its folder, when set, wins over `folder`.
  std::optional<ChildCommand> command;
  // When set, the end of the run first asks the group to end (SIGTERM) and kills what is left this long
  // after; otherwise it is killed at once.
  std::optional<std::chrono::milliseconds> term_grace;
  std::filesystem::path folder;  // empty: this program's own working folder
  ShellLineHandler on_line;
  std::optional<std::chrono::milliseconds> limit;  // ended after this long
  std::vector<StopRef> stops;                      // ended when one of these is signalled
  // After the line's own process ended, lines that still come are taken while they come less than
  // `drain_gap` apart, for at most `drain_most` in all; then what is left running is ended.
  std::chrono::milliseconds drain_gap{500};
  std::chrono::milliseconds drain_most{2000};
};

struct ShellOutcome {
  enum class How { exited, failed, timed_out, stopped };
  How how = How::failed;
  int exit_code = 0;
  int exit_signal = 0;         // when exited: the signal that ended bash itself, else 0
  std::string output;          // the buffer the line handler built
  std::string error;           // when failed: the sentence
  std::size_t stop_index = 0;  // when stopped: which of the stops
};

asio::awaitable<ShellOutcome> run_shell(ShellRun run);

// Bytes as UTF-8 (each bad sequence as U+FFFD) without the white space at their end.
std::string shell_output_line(std::string_view bytes);

}  // namespace corvella
