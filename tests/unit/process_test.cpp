/*
 * Starts real programs and checks how their output, input, environment, exit and death are
 * handled. The fixture runs an io_context on two threads; output callbacks arrive there and are
 * collected under a lock, while the test thread waits on a condition variable or a future.
 * Children are mostly short shell scripts that print the ids of what they start, so that a test
 * can follow a grandchild through /proc. The remaining tests cover line-based JSON processes, the
 * search for a program and the capped text buffer.
 */
#include "util/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "test_support.h"

using namespace corvella;
using namespace corvella::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Collects what a child writes to standard output.
struct Output {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> lines;
  // Counted instead of kept as a flag, so that a test can show the end was reported once.
  int ends = 0;

  // The handlers hold a plain pointer to this object and run on the fixture's threads, so it has
  // to outlive the last callback.
  void attach(ChildProcess& child) {
    child.read_lines(
        [this](std::string_view line) {
          std::lock_guard hold(lock);
          // Makes a copy, as the line is a view into memory that this object does not own.
          lines.emplace_back(line);
          changed.notify_all();
        },
        [this] {
          std::lock_guard hold(lock);
          ++ends;
          changed.notify_all();
        });
  }

  // The lines once there are `n` of them or the output ended.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock hold(lock);
    // The end of the output also ends the wait, so a child that dies early gives a short list at
    // once instead of after ten seconds. Callers therefore check the size before they use a line.
    changed.wait_for(hold, 10s, [&] { return lines.size() >= n || ends > 0; });
    return lines;
  }
};

fs::path tool(std::string_view name) {
  auto found = find_program(name);
  EXPECT_TRUE(found) << name;
  // A missing program has already failed the test here; the made-up path lets the caller go on to
  // a start that fails, without an empty optional being read.
  return found.value_or(fs::path("/bin") / name);
}

ChildCommand shell(std::string script) {
  return {.program = "/bin/sh", .args = {"-c", std::move(script)}, .env = child_environment()};
}

// The state letter of /proc/PID/stat; '\0' once there is no such process.
char process_state(pid_t pid) {
  // Not read_file: the read fails with ESRCH when the process is reaped meanwhile.
  std::string stat(512, '\0');
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t n = fd < 0 ? -1 : ::read(fd, stat.data(), stat.size());
  if (fd >= 0) ::close(fd);
  stat.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  // The name in parentheses can itself hold spaces and a ")", so the search goes from the back. In
  // "42 (my) app) S 1" the last ")" is followed by a space and then the state, S.
  auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '\0' : stat[paren + 2];
}

// True once the process is gone within `limit`: reaped, or (with `zombie_counts`) dead and waiting for
// its parent.
bool ends_within(pid_t pid, std::chrono::milliseconds limit, bool zombie_counts = false) {
  // Looks every 10 ms until the limit, since the death and the reaping happen in other threads or
  // processes and give this thread no signal.
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    char state = process_state(pid);
    if (state == '\0' || (zombie_counts && state == 'Z')) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orphaned descendants are handed to this process from here on, which the tests that follow
    // grandchildren depend on.
    become_subreaper();
    // With two threads, callbacks can run beside the test and beside one another, so the
    // collectors need their locks.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    // The threads must be joined before io_ is destroyed, and a thread that is still joinable when
    // its object goes would end the program. stop() makes run() return even if a child's reads are
    // still waiting.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Gives null after a failure it has already recorded, so each test asserts on the pointer before
  // using it.
  std::shared_ptr<ChildProcess> start(const ChildCommand& command) {
    auto started = ChildProcess::start(io_, command);
    EXPECT_TRUE(started) << started.error();
    return started ? *started : nullptr;
  }

  // The coroutine starts running on the fixture's threads right away, so several waits on one
  // child can be open together. The child must stay alive until the future is ready.
  std::future<int> waiter(ChildProcess& child) {
    return asio::co_spawn(io_, child.wait_exit(), asio::use_future);
  }

  int wait(ChildProcess& child) {
    auto code = waiter(child);
    // Goes through a time limit, so a child that never ends fails the test instead of hanging it.
    return within_seconds([&] { return code.get(); });
  }

  asio::io_context io_;

 private:
  // Keeps run() from returning while there is nothing to do, as before the first child. It is
  // built from io_ and so must be declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

TEST_F(Process, LinesArriveInOrderAndEveryWaiterGetsTheExitCode) {
  Output out;
  // The three lines end in three ways: a line feed, a carriage return with a line feed, and
  // nothing. All must arrive bare, including the unfinished last one.
  auto child = start(shell(R"(printf 'a\nb\r\nc'; exit 3)"));
  ASSERT_TRUE(child);
  out.attach(*child);
  auto first = waiter(*child), second = waiter(*child);
  EXPECT_EQ(within_seconds([&] { return first.get(); }), 3);
  EXPECT_EQ(within_seconds([&] { return second.get(); }), 3);
  EXPECT_TRUE(child->exited());
  {
    // No further waiting here: the exit code may be given out only after the lines and the end of
    // the output were delivered, and these checks depend on that order.
    std::lock_guard hold(out.lock);
    EXPECT_EQ(out.lines, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(out.ends, 1);
  }
  EXPECT_EQ(wait(*child), 3);      // a waiter that comes after the end
  child->write_line("to nobody");  // EPIPE, which must not end this program as SIGPIPE would
}

TEST_F(Process, ALineOverTheLimitEndsTheReadingButNotTheChild) {
  Output out;
  // The 17,000,000 zero bytes hold no line end, so they form one line that is too long. The words
  // on standard error and the code 4 show that the script ran on afterwards.
  auto child = start(shell("head -c 17000000 /dev/zero; echo still here >&2; exit 4"));
  ASSERT_TRUE(child);
  out.attach(*child);
  EXPECT_EQ(wait(*child), 4);
  EXPECT_EQ(child->error_tail(), "still here");
  std::lock_guard hold(out.lock);
  EXPECT_TRUE(out.lines.empty());
  EXPECT_EQ(out.ends, 1);
}

TEST_F(Process, InputLinesReachTheChildInOrderAndClosingGivesItTheEnd) {
  Output out;
  auto child = start({.program = tool("cat"), .env = child_environment()});
  ASSERT_TRUE(child);
  out.attach(*child);
  const std::string big(1 << 20, 'x');  // more than a pipe holds: written in several goes
  child->write_line("one");
  child->write_line(big);
  child->write_line("two");
  // The big line may still be waiting to be written, so closing has to take effect after what was
  // queued before it. Without the close, cat would wait for more input and not exit.
  child->close_input();
  child->write_line("after the close");
  EXPECT_EQ(wait(*child), 0);
  std::lock_guard hold(out.lock);
  EXPECT_EQ(out.lines, (std::vector<std::string>{"one", big, "two"}));
}

TEST_F(Process, ErrorTailIsTheLastNonEmptyLineOfStandardError) {
  // Blank lines at the end are passed over and the found line is trimmed. A thousand lines of
  // noise must not push out or hide the last one, a byte that is not UTF-8 becomes the replacement
  // character, and silence gives an empty text.
  struct Case {
    std::string script, tail;
  } cases[] = {
      {R"(echo first >&2; printf '  last one  \n\n \n' >&2; echo out)", "last one"},
      {R"(i=0; while [ $i -lt 1000 ]; do echo noise$i >&2; i=$((i+1)); done; echo final >&2)", "final"},
      {R"(printf 'bad \377 byte' >&2)", "bad \xEF\xBF\xBD byte"},
      {"true", ""},
  };
  for (const auto& c : cases) {
    Output out;
    auto child = start(shell(c.script));
    ASSERT_TRUE(child);
    out.attach(*child);
    // The tail is read after the exit, when standard error has been taken in; earlier it could
    // still be missing its last line.
    wait(*child);
    EXPECT_EQ(child->error_tail(), c.tail) << c.script;
  }
}

TEST_F(Process, AProgramThatCannotRunDoesNotStart) {
  TempDir dir;
  // Written without the execute permission, which is what makes the second case fail with
  // "Permission denied".
  write_file(dir.path / "not-a-program", "#!/bin/sh\n");
  struct Case {
    ChildCommand command;
    std::string error;
  } cases[] = {
      {{.program = "/nonexistent/corvella-tool"}, "The tool did not start: No such file or directory"},
      {{.program = dir.path / "not-a-program"}, "The tool did not start: Permission denied"},
      {{.program = "/bin/sh", .args = {"-c", "true"}, .folder = dir.path / "missing"},
       "The tool did not start: No such file or directory"},
  };
  for (const auto& c : cases) {
    // The failure has to come back from start itself, not later as an exit code. A missing working
    // folder is reported in the same words as a missing program, although /bin/sh exists.
    auto started = ChildProcess::start(io_, c.command);
    ASSERT_FALSE(started) << c.command.program;
    EXPECT_EQ(started.error(), c.error) << c.command.program;
  }
}

TEST_F(Process, TheChildGetsExactlyTheCommandsFolderEnvironmentAndDescriptors) {
  TempDir dir;
  // Set in this process but absent from the command's environment, so seeing it in the output of
  // env would mean the parent's variables leak through.
  ScopedEnv parent_only("CORVELLA_PARENT_ONLY", "1");
  Environment env{{"CORVELLA_GONE", "1"}, {"CORVELLA_SET", "old"}, {"PATH", "/usr/bin:/bin"}};
  set_env(env, "CORVELLA_SET", "new");
  remove_env(env, "CORVELLA_GONE");
  // pwd -P prints the path with its links resolved, so the expected folder is made canonical too;
  // the temporary folder may itself lie behind a link.
  struct Case {
    ChildCommand command;
    std::vector<std::string> lines;
  } cases[] = {
      {{.program = tool("env"), .env = env}, {"CORVELLA_SET=new", "PATH=/usr/bin:/bin"}},
      {{.program = tool("pwd"), .args = {"-P"}, .folder = dir.path, .env = env},
       {fs::canonical(dir.path).string()}},
      // Nothing of this program's but the three pipes; 3 is the listing's own.
      {{.program = tool("ls"), .args = {"/proc/self/fd"}, .env = env}, {"0", "1", "2", "3"}},
  };
  for (const auto& c : cases) {
    Output out;
    auto child = start(c.command);
    ASSERT_TRUE(child);
    out.attach(*child);
    EXPECT_EQ(wait(*child), 0) << c.command.program;
    std::lock_guard hold(out.lock);
    EXPECT_EQ(out.lines, c.lines) << c.command.program;
  }
}

TEST_F(Process, KillTreeEndsTheChildAndWhatItStarted) {
  struct Case {
    std::string script;
    bool child_ends_first;  // leaving its sleep behind with the output still open
  } cases[] = {
      {"sleep 1000 & echo $!; wait", false},
      {"sleep 1000 & echo $!", true},
  };
  for (const auto& c : cases) {
    Output out;
    auto child = start(shell(c.script));
    ASSERT_TRUE(child);
    out.attach(*child);
    auto lines = out.wait_for(1);
    ASSERT_EQ(lines.size(), 1u) << c.script;
    // The script prints $!, the id of its background sleep.
    const pid_t grandchild = std::stoi(lines[0]);
    // Signal 0 sends nothing and just tests that the process exists, so that its later absence
    // proves something.
    ASSERT_EQ(::kill(grandchild, 0), 0) << c.script;
    // Runs just for the case where the shell ends by itself, and gives it at most 100 times 10 ms,
    // one second.
    for (int i = 0; c.child_ends_first && !child->exited() && i < 100; ++i) std::this_thread::sleep_for(10ms);
    // In the second case the exit must be noticed although the sleep still holds the output open,
    // which means it cannot be inferred from the end of the output.
    ASSERT_EQ(child->exited(), c.child_ends_first) << c.script;
    child->kill_tree();
    // A child ended by a signal gives -1, while one that had already finished keeps its own code
    // 0.
    EXPECT_EQ(wait(*child), c.child_ends_first ? 0 : -1) << c.script;
    child->kill_tree();  // again, after the end
    // A zombie does not count as gone here: the grandchild has to be reaped as well as killed.
    EXPECT_TRUE(ends_within(grandchild, 1s)) << c.script << ": state " << process_state(grandchild);
  }
}

TEST_F(Process, TheChildHasASessionOfItsOwnAndDiesWithItsObject) {
  auto child = start({.program = tool("sleep"), .args = {"1000"}, .env = child_environment()});
  ASSERT_TRUE(child);
  // Copied out first, because the object is gone by the time the process is looked for.
  const pid_t pid = child->pid();
  // Being the leader of its own session and group lets a signal to the group reach its descendants
  // without touching this program.
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_FALSE(child->exited());
  child.reset();
  EXPECT_TRUE(ends_within(pid, 1s));
}

TEST_F(Process, TheChildDiesWhenItsParentDies) {
  // The helper starts a sleep and prints its id. It is killed with SIGKILL below, which leaves it
  // no chance to clean up, so the sleep's end cannot be the work of the helper's own exit code.
  const fs::path program = test::helper_program("sleep_starter");
  ASSERT_TRUE(fs::exists(program)) << program;
  Output out;
  auto parent = start({.program = program, .env = child_environment()});
  ASSERT_TRUE(parent);
  out.attach(*parent);
  auto lines = out.wait_for(1);
  ASSERT_EQ(lines.size(), 1u) << parent->error_tail();
  const pid_t sleeper = std::stoi(lines[0]);
  ASSERT_EQ(::kill(sleeper, 0), 0);
  ::kill(parent->pid(), SIGKILL);
  EXPECT_EQ(wait(*parent), -1);
  // The sleep was reparented here, out of the parent's group: a zombie of ours is dead enough.
  EXPECT_TRUE(ends_within(sleeper, 1s, true)) << "state " << process_state(sleeper);
  // Collects the zombie if there still is one. WNOHANG keeps the call from blocking, and if the
  // sleeper is already reaped the call just fails.
  int status;
  ::waitpid(sleeper, &status, WNOHANG);
}

// What a child leaves behind, dying after it, was reparented here, and nobody else waits for it: it is
// reaped, not left a zombie. A child that this program's own code forked keeps its exit status for the
// code that waits for it, however long that takes.
TEST_F(Process, OrphansLeftBehindAreReapedButNotOtherCodesChildren) {
  const pid_t own = ::fork();
  // _exit skips the exit handlers and buffered output that the forked copy shares with the test
  // program. The child is then a zombie through the rest of the test.
  if (own == 0) ::_exit(7);
  ASSERT_GT(own, 0);
  // The sleep's three streams lead to /dev/null, so it does not hold the child's pipes open. The
  // child's wait can then finish while the orphan still has about 0.3 s to live.
  auto child = start(shell("sleep 0.3 </dev/null >/dev/null 2>&1 & echo $!"));
  ASSERT_TRUE(child);
  Output out;
  out.attach(*child);
  auto lines = out.wait_for(1);
  ASSERT_EQ(lines.size(), 1u) << child->error_tail();
  const pid_t orphan = std::stoi(lines[0]);
  EXPECT_EQ(wait(*child), 0);
  EXPECT_TRUE(ends_within(orphan, 3s)) << "state " << process_state(orphan);
  int status = 0;
  // Had the reaping of orphans waited for any child at all, it would have taken this status and
  // the call would fail with ECHILD.
  EXPECT_EQ(::waitpid(own, &status, 0), own);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
}

// What a JSON-line child gave: its parsed lines and its close reasons.
struct LineLog {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<json::value> lines;
  std::vector<std::string> closes;

  std::function<void(json::value)> on_line() {
    return [this](json::value v) {
      std::lock_guard hold(lock);
      lines.push_back(std::move(v));
      changed.notify_all();
    };
  }
  std::function<void(std::string)> on_close() {
    return [this](std::string reason) {
      std::lock_guard hold(lock);
      closes.push_back(std::move(reason));
      changed.notify_all();
    };
  }
  bool wait_lines(std::size_t n) {
    std::unique_lock hold(lock);
    // False means that the time ran out; unlike Output, a close does not cut this wait short.
    return changed.wait_for(hold, 10s, [&] { return lines.size() >= n; });
  }
  std::vector<std::string> wait_close() {
    std::unique_lock hold(lock);
    changed.wait_for(hold, 10s, [&] { return !closes.empty(); });
    // Returns the whole list, so that a comparison with one reason also shows it was not reported
    // twice at that point.
    return closes;
  }
};

TEST_F(Process, ALineProcessParsesEachWayAndGivesTheReasonItClosed) {
  // The reason is the last line on standard error if there is one, and otherwise the exit code in
  // a sentence.
  struct Case {
    std::string script, reason;
  } cases[] = {
      // Every line comes back, after a line that is no JSON; the second line ends it.
      {R"(read -r a; printf '%s\n' "$a"; echo 'not json'; read -r b; printf '%s\n' "$b"; echo 'gave up here' >&2; exit 3)", "gave up here"},
      {R"(read -r a; printf '%s\n' "$a"; echo 'not json'; read -r b; printf '%s\n' "$b"; exit 3)", "The tool closed (code 3)"},
  };
  for (const auto& c : cases) {
    LineLog log;
    auto process = start_line_process(io_, shell(c.script), log.on_line(), log.on_close());
    ASSERT_TRUE(process) << process.error();
    // The line end inside the text must stay escaped, or the child's read would take the message
    // as two lines.
    send_line(*process, parsed(R"({"b":"é\n","a":[1,null]})"));
    send_line(*process, json::value(7));
    EXPECT_EQ(log.wait_close(), std::vector<std::string>{c.reason}) << c.script;
    EXPECT_TRUE(process->closed());
    std::lock_guard hold(log.lock);
    // Two, not three: "not json" is passed over without closing the process, and both answers have
    // arrived before the close is reported.
    ASSERT_EQ(log.lines.size(), 2u) << c.script;
    EXPECT_EQ(to_json(log.lines[0]), R"({"b":"é\n","a":[1,null]})");  // the order kept, compact
    EXPECT_EQ(log.lines[1], json::value(7));
    send_line(*process, json::value(8));  // to an ended child: dropped
  }
}

TEST_F(Process, ReleasingTheLastLineProcessHandleEndsItsGroupAndStillReportsTheClose) {
  LineLog log;
  // The grandchild's id is printed as a bare number, which is valid JSON and so arrives as an
  // ordinary line. The loop then sends back whatever it reads for as long as its input is open.
  auto process = start_line_process(io_, shell(R"(sleep 1000 & echo "$!"; while read l; do echo "$l"; done)"),
                                    log.on_line(), log.on_close());
  ASSERT_TRUE(process) << process.error();
  ASSERT_TRUE(log.wait_lines(1));
  pid_t grandchild = 0, pid = process->pid();
  {
    std::lock_guard hold(log.lock);
    grandchild = static_cast<pid_t>(log.lines[0].as_int64());
  }
  // Both handles stand for the same child. Putting a failure into the first one releases it
  // without ending the scope.
  std::optional<LineProcess> copy = *process;
  process = fail("released");
  send_line(*copy, json::value("still here"));  // one copy left: it still runs
  ASSERT_TRUE(log.wait_lines(2));
  EXPECT_FALSE(copy->closed());
  // This was the last handle. The shell would otherwise keep reading, so the code -1 reported
  // below shows that it was killed.
  copy.reset();
  EXPECT_EQ(log.wait_close(), std::vector<std::string>{"The tool closed (code -1)"});
  EXPECT_TRUE(ends_within(pid, 1s));
  EXPECT_TRUE(ends_within(grandchild, 1s)) << "state " << process_state(grandchild);
}

TEST(FindProgram, TakesThePlacesFirstThenAbsolutePathEntries) {
  TempDir dir;
  fs::create_directories(dir.path / "bin");
  const fs::path program = dir.path / "bin" / "tool", plain = dir.path / "plain", link = dir.path / "link";
  write_file(program, "#!/bin/sh\n");
  fs::permissions(program, fs::perms::owner_all);
  write_file(plain, "text");
  fs::create_symlink(program, link);
  // Names the same folder, but relative to the working folder, which is never searched.
  const std::string relative = fs::relative(dir.path / "bin", fs::current_path()).string();
  const std::string absolute = (dir.path / "bin").string();
  // The leading colon makes an empty entry, which shells commonly read as the working folder. It
  // and the relative entry are passed over, and the search goes on to the absolute one.
  const std::string mixed = ":" + relative + ":" + absolute;
  // Proves that the relative path does lead to the tool, so finding nothing through it is a
  // refusal and not a wrong path.
  ASSERT_TRUE(fs::exists(fs::path(relative) / "tool"));

  // In the first case the places are tried in order: a file that may not be executed, a folder,
  // then a link to the tool. The link is accepted and given back as it is, unresolved. An unset
  // PATH and an empty one both find nothing.
  struct Case {
    const char* path;  // PATH; null unsets it
    std::vector<fs::path> places;
    std::optional<fs::path> found;
  } cases[] = {
      {nullptr, {plain, dir.path, link}, link},
      {absolute.c_str(), {plain}, program},
      {nullptr, {}, std::nullopt},
      {"", {}, std::nullopt},
      {relative.c_str(), {}, std::nullopt},
      {mixed.c_str(), {}, program},
  };
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.path);
    EXPECT_EQ(find_program("tool", c.places), c.found) << (c.path ? c.path : "(unset)");
  }
}

TEST(AppendCappedLine, KeepsTheLastBytesFromACharacterBoundary) {
  const std::string smile = "\xF0\x9F\x98\x80";
  // 59,999 bytes and a line end make 60,000, which is kept whole. One byte more and the text is
  // cut 30,000 bytes in, leaving 30,001. With a two-byte character at 29,999 and 30,000 the cut
  // moves on to 30,001, and with the four-byte one to 30,003, so no half character opens the
  // result.
  struct Case {
    std::string text, line, result;
  } cases[] = {
      {"a\n", "b", "a\nb\n"},
      {std::string(59999, 'x'), "", std::string(59999, 'x') + "\n"},
      {std::string(59999, 'x'), "y", std::string(29999, 'x') + "y\n"},
      // The cut would fall inside the character: it moves past it.
      {std::string(29999, 'a') + "\xC3\xA9" + std::string(29998, 'b'), "b", std::string(29999, 'b') + "\n"},
      {std::string(29999, 'a') + smile + std::string(29996, 'b'), "b", std::string(29997, 'b') + "\n"},
  };
  for (auto& c : cases) {
    append_capped_line(c.text, c.line);
    EXPECT_EQ(c.text, c.result) << c.result.size();
  }
}

}  // namespace
