// The bash runner of the folder commands with real bash and real programs: the lines as they come,
// exit codes, the drain after the exit, and nothing left running however the run ends.
#include <algorithm>
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "test_support.h"
#include "util/process.h"
#include "util/shell_run.h"

using namespace corvella;
using corvella::test::TempDir;
using corvella::test::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path& pgrep() {
  static const fs::path found = find_program("pgrep").value_or("/usr/bin/pgrep");
  return found;
}

// A number no other test's sleep uses, so that pgrep finds only this run's programs.
std::string unique_seconds() {
  static std::mt19937_64 random{std::random_device{}()};
  return "3600." + std::to_string(random() % 1000000000);
}

// Whether any process has this text in its command line, after up to `wait` for the last to go. The
// first letter goes in brackets, so that the shell that runs pgrep does not match itself.
bool still_running(const std::string& text, std::chrono::milliseconds wait = 2s) {
  std::string pattern = "[" + text.substr(0, 1) + "]" + text.substr(1);
  for (auto until = std::chrono::steady_clock::now() + wait;;) {
    std::string probe = pgrep().string() + " -f -- '" + pattern + "' >/dev/null";
    if (std::system(probe.c_str()) != 0) return false;
    if (std::chrono::steady_clock::now() >= until) return true;
    std::this_thread::sleep_for(20ms);
  }
}

struct Runner : ::testing::Test {
  TempDir folder;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Runner() override {
    guard.reset();
    io.stop();
    thread.join();
  }

  struct Ran {
    ShellOutcome outcome;
    std::vector<std::string> lines;
    std::chrono::milliseconds took;
  };
  Ran run(std::string line, std::function<void(ShellRun&)> adjust = nullptr) {
    auto lines = std::make_shared<std::vector<std::string>>();
    ShellRun r;
    r.line = std::move(line);
    r.folder = folder.path;
    r.on_line = [lines](std::string& out, std::string_view l) {
      lines->emplace_back(l);
      out.append(l).append("\n");
    };
    if (adjust) adjust(r);
    auto start = std::chrono::steady_clock::now();
    auto f = asio::co_spawn(io, run_shell(std::move(r)), asio::use_future);
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    Ran ran{f.get(), *lines, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
    return ran;
  }
};

}  // namespace

TEST_F(Runner, LinesComeCleanedInOrderWithTheExitCode) {
  struct Case {
    std::string line;
    int code;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"exit 3", 3, {}},
      {"echo one", 0, {"one"}},
      {"printf 'a\\r\\nb  \\t'", 0, {"a", "b"}},
      {"printf 'x\\xff\\xfey\\n'", 0, {"x\xEF\xBF\xBD\xEF\xBF\xBDy"}},
      {"echo out; echo err >&2; echo out2", 0, {"out", "err", "out2"}},
      {"no-such-program-here", 127, {"/bin/bash: line 1: no-such-program-here: command not found"}},
      {"pwd", 0, {fs::canonical(folder.path).string()}},
  };
  for (const auto& c : cases) {
    Ran ran = run(c.line);
    EXPECT_EQ(ran.outcome.how, ShellOutcome::How::exited) << c.line;
    EXPECT_EQ(ran.outcome.exit_code, c.code) << c.line;
    EXPECT_EQ(ran.lines, c.lines) << c.line;
  }
  // The handler's buffer comes back whole.
  Ran ran = run("seq 3");
  EXPECT_EQ(ran.outcome.output, "1\n2\n3\n");
}

TEST_F(Runner, WhatTheLineLeavesRunningIsEndedAfterTheDrain) {
  // Each line starts something that outlives bash; the run must return soon after bash ends and leave
  // nothing: a plain background child, one that keeps writing, and ones that left the group by setsid.
  // The limits are loose for a loaded machine; what they catch is a run that waits for the sleep.
  struct Case {
    std::string name, line;
    std::chrono::milliseconds most;
  };
  std::vector<std::pair<Case, std::string>> cases;
  for (auto [name, line, most] : std::initializer_list<Case>{
           {"background", "sleep {} & echo started", 5000ms},
           {"chatty", "(while :; do echo tick; sleep 0.1; done; sleep {}) & echo started", 6000ms},
           {"setsid", "setsid sleep {} & echo started", 5000ms},
           {"setsid fork", "setsid -f sleep {}; echo started", 5000ms},
           {"script", "bash ./starter.sh; echo started", 5000ms},
       }) {
    std::string seconds = unique_seconds();
    if (auto at = line.find("{}"); at != std::string::npos) line.replace(at, 2, seconds);
    cases.push_back({{name, line, most}, seconds});
  }
  for (auto& [c, seconds] : cases) {
    write_file(folder.path / "starter.sh", "nohup setsid sleep " + seconds + " >/dev/null 2>&1 &\nsleep " + seconds + " &\n");
    Ran ran = run(c.line);
    EXPECT_EQ(ran.outcome.how, ShellOutcome::How::exited) << c.name;
    EXPECT_EQ(ran.outcome.exit_code, 0) << c.name;
    // The chatty child may write its first tick before bash writes its line.
    EXPECT_NE(std::ranges::find(ran.lines, "started"), ran.lines.end()) << c.name;
    EXPECT_LT(ran.took, c.most) << c.name;
    EXPECT_FALSE(still_running("sleep " + seconds)) << c.name;
  }
}

TEST_F(Runner, ATimeLimitOrAStopEndsTheWholeTree) {
  std::string a = unique_seconds(), b = unique_seconds();
  Ran late = run("sleep " + a + " & setsid sleep " + a + " & sleep " + a, [](ShellRun& r) { r.limit = 300ms; });
  EXPECT_EQ(late.outcome.how, ShellOutcome::How::timed_out);
  EXPECT_LT(late.took, 5s);
  EXPECT_FALSE(still_running("sleep " + a));

  auto pane = std::make_shared<StopHandle>(), call = std::make_shared<StopHandle>();
  std::thread stopper([call] {
    std::this_thread::sleep_for(300ms);
    call->signal();
  });
  Ran stopped = run("yes " + b + " >/dev/null & sleep " + b, [&](ShellRun& r) { r.stops = {pane, call}; });
  stopper.join();
  EXPECT_EQ(stopped.outcome.how, ShellOutcome::How::stopped);
  EXPECT_EQ(stopped.outcome.stop_index, 1u);
  EXPECT_LT(stopped.took, 5s);
  EXPECT_FALSE(still_running("sleep " + b));
  EXPECT_FALSE(still_running("yes " + b));
}

// A run that asks its processes to end waits out its grace on its loop: a loop that is destroyed during
// the grace ends what is left at once, and nothing is left to touch the loop afterwards.
TEST(ShellRunGrace, ALoopThatEndsDuringTheGraceEndsWhatIsLeft) {
  TempDir folder;
  std::string s = unique_seconds();
  {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread thread([&io] { io.run(); });
    auto stop = std::make_shared<StopHandle>();
    ShellRun r;
    r.line = "trap '' TERM; sleep " + s;
    r.folder = folder.path;
    r.on_line = [](std::string&, std::string_view) {};
    r.term_grace = 20s;
    r.stops = {stop};
    auto f = asio::co_spawn(io, run_shell(std::move(r)), asio::use_future);
    for (auto until = std::chrono::steady_clock::now() + 10s; !still_running("sleep " + s, 0ms);) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the line did not start";
      std::this_thread::sleep_for(20ms);
    }
    stop->signal();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get().how, ShellOutcome::How::stopped);
    // The group ignores the request: only the end of the grace, or of the loop, ends it.
    EXPECT_TRUE(still_running("sleep " + s, 300ms));
    guard.reset();
    io.stop();
    thread.join();
  }
  EXPECT_FALSE(still_running("sleep " + s));
}
