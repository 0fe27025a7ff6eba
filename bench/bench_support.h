#pragma once
// What the benchmarks share: the clock and the medians of their runs, the loop that times a step, the
// files of their fixtures, the programs they start for a floor, and an io_context run on threads of its
// own. The temporary folder and whole-file writes are the tests' own (test_support.h).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace corvella::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs a benchmark's body: a fault ends it with a line that says so, never with a failed run.
template <class F>
int reporting_faults(const char* name, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    std::printf("%s: stopped on a fault: %s\n", name, e.what());
  } catch (...) {
    std::printf("%s: stopped on a fault\n", name);
  }
  return 0;
}

// The median of an even number of figures: the upper of the two middle ones, or their mean.
enum class Middle { upper, mean };

// The median of the figures; 0 when there are none.
inline double median(std::vector<double> v, Middle even = Middle::upper) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 0 && even == Middle::mean ? (v[m - 1] + v[m]) / 2 : v[m];
}

// Whether a step runs once untimed before its timed runs, to warm the page cache, the directory
// entries and the allocator.
enum class Warm { no, once };

// The median of `runs` timed runs of `step`, in milliseconds.
template <class F>
double median_ms(int runs, F&& step, Warm warm = Warm::once, Middle even = Middle::upper) {
  if (warm == Warm::once) step();
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    step();
    t.push_back(ms_since(start));
  }
  return median(std::move(t), even);
}

// A temporary folder holding the two that most benchmarks use: the app's data and a folder to work in.
struct DataAndWork {
  DataAndWork() : data(tmp.path / "data"), work(tmp.path / "work") {
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(work);
  }
  test::TempDir tmp;
  std::filesystem::path data, work;
};

// A fixture's file, its folders made first.
inline void put(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  test::write_file(file, text);
}

// `folders` folders `prefix`0, `prefix`1, ... under `top`, each with `files` one-line files file0.txt, ...
inline void write_tree(const std::filesystem::path& top, const std::string& prefix, int folders, int files) {
  for (int d = 0; d < folders; ++d) {
    std::filesystem::path dir = top / (prefix + std::to_string(d));
    std::filesystem::create_directories(dir);
    for (int f = 0; f < files; ++f)
      std::ofstream(dir / ("file" + std::to_string(f) + ".txt")) << "line " << d << ' ' << f << '\n';
  }
}

// HOME in `home`, where git finds its only settings: neither the system's nor the user's own.
inline void git_home(const std::filesystem::path& home) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::unsetenv("GIT_CONFIG_GLOBAL");
}

// A whole file read the plain way, as a floor reads it; gives its size.
inline std::size_t read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str().size();
}

// A program from the system's own folders, never from PATH; empty when there is none.
inline std::string system_program(const char* name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// A program's arguments as posix_spawn takes them; they point into `words`, which must outlive them.
inline std::vector<char*> argv_of(std::vector<std::string>& words) {
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return argv;
}

inline constexpr const char* null_device = "/dev/null";

// Where a started program's standard streams come from and go, and the folder it starts in; what is
// left empty stays as this program's.
struct Streams {
  std::filesystem::path in, out, err, folder;
};

// Starts `program` with `argv` and this program's environment; -1 when it could not be started.
inline pid_t spawn(const std::filesystem::path& program, const std::vector<char*>& argv, const Streams& streams = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!streams.in.empty()) posix_spawn_file_actions_addopen(&actions, 0, streams.in.c_str(), O_RDONLY, 0);
  if (!streams.out.empty()) posix_spawn_file_actions_addopen(&actions, 1, streams.out.c_str(), O_WRONLY, 0);
  if (!streams.err.empty()) posix_spawn_file_actions_addopen(&actions, 2, streams.err.c_str(), O_WRONLY, 0);
  if (!streams.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, streams.folder.c_str());
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed ? -1 : pid;
}

// Waits for a started program: its exit code, or -1 when it was not started or did not exit by itself.
inline int wait_exit(pid_t pid) {
  if (pid <= 0) return -1;
  int status = 0;
  pid_t got = -1;
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (got != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `bash -c script` without the user's start-up files, in `folder` when one is given, forked as a shell
// forks a command; its exit code, or -1.
inline int bash_c(const std::string& script, const std::filesystem::path& folder = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(127);
    ::execl("/bin/bash", "bash", "--noprofile", "--norc", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return wait_exit(pid);
}

// A program run bare for a floor, its standard input and output piped: lines written to `to`, and lines
// read back from its output until one holds a text. Killed when the object goes.
class PipedChild {
 public:
  // By its full path (a Python finds its virtual environment from it), with `args` after its own name.
  PipedChild(const std::filesystem::path& program, const std::vector<std::string>& args) : line_(1 << 20, '\0') {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("no pipes");
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~PipedChild() {
    std::fclose(to);
    std::fclose(from_);
    ::kill(pid_, SIGKILL);
    wait_exit(pid_);
  }
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  void read_until(const char* text) {
    while (std::fgets(line_.data(), static_cast<int>(line_.size()), from_))
      if (std::string_view(line_.data()).find(text) != std::string_view::npos) return;
    throw std::runtime_error("the bare program ended before its line " + std::string(text));
  }

  FILE* to = nullptr;

 private:
  pid_t pid_ = -1;
  FILE* from_ = nullptr;
  std::string line_;
};

// An io_context run by threads of its own until stop(), or until the object goes.
class IoThreads {
 public:
  explicit IoThreads(boost::asio::io_context& io, unsigned threads = 1) : io_(io), guard_(io.get_executor()) {
    for (unsigned i = 0; i < threads; ++i) runners_.emplace_back([&io] { io.run(); });
  }
  ~IoThreads() { stop(); }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  void stop() {
    if (runners_.empty()) return;
    guard_.reset();
    io_.stop();
    for (auto& t : runners_) t.join();
    runners_.clear();
  }

 private:
  boost::asio::io_context& io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> runners_;
};

// The user's Python with Whisper as the listener's tests stand it in, under `top`: a virtual environment
// of Debian's Python in share/Python/whisper holding the stand-in whisper and torch packages, the
// stand-in's model under home, and XDG_DATA_HOME, HOME and XDG_RUNTIME_DIR pointed there. Its python3, or
// nothing when no virtual environment can be made.
inline std::optional<std::filesystem::path> stand_in_whisper(const std::filesystem::path& top) {
  namespace fs = std::filesystem;
  const fs::path share = top / "share", home = top / "home", run = top / "run";
  const fs::path venv = share / "Python" / "whisper";
  fs::create_directories(share);
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  if (bash_c("/usr/bin/python3 -m venv --system-site-packages --without-pip " + venv.string()) != 0) return std::nullopt;
  for (const auto& lib : fs::directory_iterator(venv / "lib"))
    fs::copy(fs::path(CORVELLA_SOURCE_DIR) / "tests/fakes/python", lib.path() / "site-packages",
             fs::copy_options::recursive);
  put(home / ".cache/whisper/base.pt", "stand-in");
  ::setenv("XDG_DATA_HOME", share.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  return venv / "bin" / "python3";
}

}  // namespace corvella::bench
