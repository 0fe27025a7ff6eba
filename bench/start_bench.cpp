// Cold start of the program to its page's first `load` call, and the proportional memory (PSS) of its
// whole process tree (the program and WebKit's processes) with the main window idle; each run beside a
// bare WebKitGTK window that loads one page and posts one message, which is the floor. Median of 10.
// Needs a display: it starts its own Xvfb when DISPLAY is unset. It reports; it never fails a run.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Child {
  pid_t pid = -1;
  int err = -1;  // read end of its stderr
};

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int pipefd[2];
  if (pipe(pipefd) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  Child c;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  if (posix_spawn(&c.pid, a[0], &fa, &attr, a.data(), e.data()) != 0) std::exit(1);
  close(pipefd[1]);
  c.err = pipefd[0];
  return c;
}

// Waits until a line containing `mark` appears on the child's stderr; the milliseconds it took.
double wait_for(const Child& c, const std::string& mark, Clock::time_point start) {
  std::string seen;
  char buf[4096];
  for (;;) {
    ssize_t n = read(c.err, buf, sizeof buf);
    if (n <= 0) return -1;
    seen.append(buf, static_cast<size_t>(n));
    if (seen.find(mark) != std::string::npos)
      return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
}

std::vector<pid_t> tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> kids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    kids[ppid].push_back(std::stoi(name));
  }
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i)
    for (pid_t k : kids[out[i]]) out.push_back(k);
  return out;
}

double pss_mb(pid_t root) {
  double kb = 0;
  for (pid_t p : tree(root)) {
    std::ifstream f("/proc/" + std::to_string(p) + "/smaps_rollup");
    std::string key;
    double value;
    std::string unit;
    while (f >> key) {
      if (key == "Pss:") {
        f >> value >> unit;
        kb += value;
        break;
      }
      f.ignore(4096, '\n');
    }
  }
  return kb / 1024;
}

void end(Child& c) {
  kill(-c.pid, SIGKILL);
  waitpid(c.pid, nullptr, 0);
  close(c.err);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path here = fs::canonical("/proc/self/exe").parent_path();
  fs::path program = argc > 1 ? fs::path(argv[1]) : here.parent_path() / "corvella";
  fs::path bare = here / "bare_window";
  Child xvfb;
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  if (display.empty()) {
    display = ":97";
    xvfb = spawn({"/usr/bin/Xvfb", display, "-screen", "0", "1280x900x24", "-nolisten", "tcp"}, {});
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::vector<double> app_ms, app_mb, bare_ms, bare_mb;
  for (int run = 0; run < 10; ++run) {
    fs::path home = fs::temp_directory_path() / ("corvella-start-" + std::to_string(getpid()) + "-" + std::to_string(run));
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    std::vector<std::string> env = {"DISPLAY=" + display, "HOME=" + home.string(),
                                    "XDG_RUNTIME_DIR=" + (home / "run").string(), "CORVELLA_HOME=" + (home / "data").string(),
                                    "CORVELLA_TEST=1", "PATH=/usr/bin:/bin"};
    for (int which = 0; which < 2; ++which) {
      auto start = Clock::now();
      Child c = which == 0 ? spawn({program.string()}, env) : spawn({bare.string()}, env);
      double ms = wait_for(c, which == 0 ? "command load" : "first call", start);
      std::this_thread::sleep_for(std::chrono::seconds(2));  // idle
      double mb = pss_mb(c.pid);
      end(c);
      (which == 0 ? app_ms : bare_ms).push_back(ms);
      (which == 0 ? app_mb : bare_mb).push_back(mb);
    }
    fs::remove_all(home);
  }
  if (xvfb.pid > 0) end(xvfb);
  double am = median(app_ms), bm = median(bare_ms), ap = median(app_mb), bp = median(bare_mb);
  std::printf("start to the page's first load call: corvella %.0f ms, bare window %.0f ms, ratio %.2f\n", am, bm, am / bm);
  std::printf("idle PSS of the process tree: corvella %.0f MB, bare window %.0f MB, ratio %.2f\n", ap, bp, ap / bp);
}
