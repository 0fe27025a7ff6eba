#pragma once
// Shared test helpers: a temporary folder that cleans up after itself, whole-file reads and writes,
// and an environment variable set for one scope.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "util/json.h"

namespace corvella {
struct App;
}  // namespace corvella

namespace corvella::test {

struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

std::string read_file(const std::filesystem::path& p);
// The bytes of a data folder's sync index store and its write-ahead log as they lie on the disk.
std::string stored_index_bytes(const std::filesystem::path& data);
// The time, in seconds since 1970, as "2026-02-01T03:30:00Z".
std::string utc_stamp(std::int64_t t);
void write_file(const std::filesystem::path& p, std::string_view bytes);
// write_file, with the folders above the file made first.
void put(const std::filesystem::path& file, std::string_view bytes);

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // nullptr unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// What /proc/<pid>/stat says of a process: its state (Z for a zombie), parent and process group.
struct ProcessStat {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
};
std::optional<ProcessStat> process_stat(pid_t pid);

// Whether a process of that id still runs (a zombie counts as gone).
bool alive(pid_t pid);

// The direct children of this test program that still run.
std::set<pid_t> child_processes();

// The git on PATH as the test program found it at its first call; empty when there is none.
const std::filesystem::path& git_path();

// The text as JSON; it must be JSON.
inline json::value parsed(std::string_view text) { return *parse_json(text); }

// The news of a stream, each item as compact JSON.
struct Collected {
  std::vector<std::string> items;
  std::function<void(const json::value&)> fn() {
    return [this](const json::value& v) { items.push_back(to_json(v)); };
  }
};

// The `nth` card (from 0) among the news that waits for the user, once it is there: `lock` guards
// `news`, and `changed` is told of each new item. An empty object when none comes within ten seconds.
json::object waiting_card_in(std::mutex& lock, std::condition_variable& changed, const std::vector<json::value>& news,
                             std::size_t nth);

// The shared state as the set-up step makes it over `data` (its pictures folder made), without a running
// tool server: the store, the tools' state, engines, and a skills list already scanned (and empty).
void make_app_state(App& app, const std::filesystem::path& data);

// A throwaway home in which keys are locked with a master key in a private file: with no session bus
// and no runtime folder, no keyring is asked. `data` is a data folder beside it.
struct KeyHome {
  TempDir home, data;
  ScopedEnv h{"HOME", home.path.c_str()}, x{"XDG_DATA_HOME", nullptr}, bus{"DBUS_SESSION_BUS_ADDRESS", nullptr},
      run{"XDG_RUNTIME_DIR", nullptr};
};

// A folder of its own for real git runs: `root`, the canonical temporary folder, and `home` below it (not
// made) as HOME, with no system git settings.
struct GitHome {
  TempDir tmp;
  std::filesystem::path root = std::filesystem::canonical(tmp.path);
  std::filesystem::path home = root / "home";
  ScopedEnv home_env{"HOME", home.c_str()};
  ScopedEnv no_system{"GIT_CONFIG_NOSYSTEM", "1"};

  // git in the folder: its output, and a test failure when it fails.
  std::string git(const std::filesystem::path& folder, const std::vector<std::string>& args);
  // Everything in the folder committed, by a tester's name.
  void commit(const std::filesystem::path& folder, const std::string& message);
  // A repository on "main" in `top` (made), with a first commit of `files` (each a name and its text)
  // unless there are none.
  void repo_at(const std::filesystem::path& top, const std::vector<std::pair<std::string, std::string>>& files);
};

// A child program of tests/helpers, found beside the test program (or in $CORVELLA_TEST_HELPERS).
std::filesystem::path helper_program(const char* name);

// A program found on PATH as it was when the test program started, before any fixture replaced it;
// empty when there is none.
std::filesystem::path program_on_path(const char* name);
// Polls `f` every 5 ms until it holds or `limit` has passed: whether it held.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
// Node.js: $CORVELLA_NODE, else the one the build found, else the first node on PATH as it was when the
// test program started, before any fixture replaced PATH. Empty when there is none.
const std::filesystem::path& node_program();

// A child program of a test, which never outlives it nor holds the runner's output open: in a process
// group of its own, standard input from /dev/null and its output into files, every other descriptor
// closed; its group is killed when the object goes and when the test program exits, and the kernel
// kills it (PR_SET_PDEATHSIG) when the test program dies outright. The death signal follows the thread
// that started it, so start helpers on the test's own thread, not on one that ends before the helper
// should.
class Helper {
 public:
  struct Output {
    std::filesystem::path out = "/dev/null", err = "/dev/null";
  };
  // Starts argv[0], a full path, with this program's environment. A test failure, and no process, when
  // it cannot be started.
  Helper(std::vector<std::string> argv, const Output& output);
  explicit Helper(std::vector<std::string> argv);  // output to /dev/null
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // SIGKILL to the whole group, then the child's wait status (the same on every later call).
  int end();

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// Puts this test's process (each test runs in one of its own) in a network namespace of its own with
// 100.64.0.1 on ts0, and starts `program` in a second one with 100.64.0.2 on ts1, the two joined by a
// veth pair; `other` holds it. Waits until its output file begins with "ready". False when no namespace
// can be made here, for the caller to skip; a step that fails after that is a test failure.
bool start_namespace_peer(std::optional<Helper>& other, const std::vector<std::string>& program,
                          const Helper::Output& output);

// The display (":N") that an X server started as a Helper with "-displayfd 1" wrote into its output
// file `said`, once it is there; empty when the server ended first or ten seconds passed.
std::string x_display_of(const Helper& server, const std::filesystem::path& said);

// The crash test of a writer: starts `argv` `runs` times as a Helper, and kills each run with SIGKILL a
// random pause between `shortest` and `longest` after the writer said (a line "replacing" on its
// standard output) that it began its first or second replace; a fixed seed, so a failure comes back.
// Then `file` must hold one of `contents`, never a mix. Gives how many runs found the file changed; a
// test failure when a run cannot start, falls silent or ends by itself. Past a minute it stops after
// the twentieth run, so that slow starts shorten the loop instead of overrunning the test's limit.
int kill_while_writing(std::vector<std::string> argv, int runs, std::chrono::microseconds shortest,
                       std::chrono::microseconds longest, const std::filesystem::path& file,
                       const std::vector<std::string>& contents);

// Makes every damaged copy of a data section fail as on a full disk, for as long as it lives.
struct FullDiskForCopies {
  FullDiskForCopies();
  ~FullDiskForCopies();
};

// Node.js running `script` with the texts as its one argument (a JSON array), the script printing one
// JSON line per text and then the JSON text "end": those lines, parsed. A test failure when none comes.
std::vector<json::value> node_json_lines(const char* script, const std::vector<std::string>& texts);

// Runs `f` on another thread and ends the run with a message when it blocks, rather than hanging it.
template <class F>
auto within_seconds(F f) {
  auto done = std::async(std::launch::async, std::move(f));
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // The blocked thread cannot be taken back, and waiting for it would hang the whole run.
    std::fprintf(stderr, "%s: a call blocked for more than 10 seconds\n",
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::abort();
  }
  return done.get();
}

}  // namespace corvella::test
