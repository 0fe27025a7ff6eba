#pragma once
// What the benchmarks that watch the screen share: the programs they start in process groups of their
// own (a private X server among them), the memory of a process tree, and the screen's parts read
// through GDK to see text come.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"

namespace corvella::bench {

struct Child {
  pid_t pid = -1;
  int err = -1;  // read end of its stderr
};

inline Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   int extra_fd = -1) {
  int pipefd[2];
  if (pipe(pipefd) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&fa, extra_fd, 3);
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
  fcntl(c.err, F_SETFL, fcntl(c.err, F_GETFL) | O_NONBLOCK);
  return c;
}

inline std::vector<pid_t> tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> kids;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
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

// One process's PSS.
inline double pss_mb_of(pid_t p) {
  std::ifstream f("/proc/" + std::to_string(p) + "/smaps_rollup");
  std::string key;
  double value;
  std::string unit;
  while (f >> key) {
    if (key == "Pss:") {
      f >> value >> unit;
      return value / 1024;
    }
    f.ignore(4096, '\n');
  }
  return 0;
}

// The PSS of the process and everything it started.
inline double pss_mb(pid_t root) {
  double mb = 0;
  for (pid_t p : tree(root)) mb += pss_mb_of(p);
  return mb;
}

inline void end(Child& c) {
  kill(-c.pid, SIGKILL);
  waitpid(c.pid, nullptr, 0);
  if (c.err >= 0) close(c.err);
}

// The median of the runs that saw it; -1 when none did.
inline double seen_median(std::vector<double> v) {
  v.erase(std::remove(v.begin(), v.end(), -1.0), v.end());
  return v.empty() ? -1 : corvella::bench::median(std::move(v));
}

// A part of the screen, in screen pixels.
struct Area {
  int x, y, w, h;
};
// Corvella's pages, which the bare list page takes its markup and style sheets from.
inline const std::string kUi = std::string(CORVELLA_SOURCE_DIR) + "/ui";

// The chat list's rows (and the bare list page's): the first at 220, each 33 pixels below the last.
constexpr int kRowTop = 220, kRowStep = 33;
// The first three rows: all three show text only once real rows are there, where one line of words
// fills only the first.
constexpr Area kRows[] = {{10, 221, 240, 30}, {10, 254, 240, 30}, {10, 287, 240, 30}};

// Whether an area shows text: enough dark pixels on a mostly light ground. The program's window is dark
// until its page has drawn, and that is no text yet.
inline bool has_ink(GdkWindow* root, Area a) {
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, a.x, a.y, a.w, a.h);
  if (!pb) return false;
  const int n = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* px = gdk_pixbuf_get_pixels(pb);
  int dark = 0, light = 0;
  for (int y = 0; y < a.h; ++y)
    for (int x = 0; x < a.w; ++x) {
      const guchar* p = px + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(x) * n;
      const int most = std::max({p[0], p[1], p[2]});
      if (most < 128)
        ++dark;
      else if (most > 200)
        ++light;
    }
  g_object_unref(pb);
  return dark >= 30 && light * 2 > a.w * a.h;
}

// A private X server whose root window is white; it names its display on the given pipe.
inline Child start_x(std::string& display) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  Child x = spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-wr", "-noreset", "-screen", "0", "1280x900x24",
                   "-nolisten", "tcp"},
                  {}, fds[1]);
  close(fds[1]);
  std::string text;
  char buf[64];
  ssize_t n;
  while (text.find('\n') == std::string::npos && (n = read(fds[0], buf, sizeof buf)) > 0)
    text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  display = ":" + text.substr(0, text.find('\n'));
  return x;
}

inline bool rows_shown(GdkWindow* root) {
  return std::ranges::all_of(kRows, [&](const Area& a) { return has_ink(root, a); });
}

// A private X server, made this program's display; `root` is null when GTK could not open it (the
// server has been ended then).
struct PrivateX {
  Child xvfb;
  std::string display;
  GdkWindow* root = nullptr;
};
inline PrivateX private_screen(int& argc, char**& argv) {
  PrivateX s;
  s.xvfb = start_x(s.display);
  setenv("DISPLAY", s.display.c_str(), 1);
  if (gtk_init_check(&argc, &argv))
    s.root = gdk_get_default_root_window();
  else
    end(s.xvfb);
  return s;
}

// The folders of one run under `home`: the private runtime folder and the data folder.
inline void make_run_folders(const std::filesystem::path& home) {
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(home / "data");
}

// The environment of a run with its own HOME, runtime folder and data folder under `home`.
inline std::vector<std::string> run_env(const std::string& display, const std::filesystem::path& home) {
  return {"DISPLAY=" + display,
          "HOME=" + home.string(),
          "XDG_RUNTIME_DIR=" + (home / "run").string(),
          "CORVELLA_HOME=" + (home / "data").string(),
          "CORVELLA_TEST=1",
          "PATH=/usr/bin:/bin"};
}

}  // namespace corvella::bench
