// Cold start to what the user sees: the program's first painted text, and its chat list drawn, with no
// chats and with the 28 MB chat list; beside a bare WebKitGTK window that loads one page with one word,
// whose first painted text is the floor. It also gives the time to the page's first `load` call and the
// proportional memory (PSS) of the whole process tree (the program and WebKit's processes) with the
// main window idle. It watches the screen itself: a private X server with a white root window, read a
// few milliseconds apart, where the first dark pixels are the first text. Median of the runs. It
// reports; it never fails a run.
#include <fcntl.h>
#include <gtk/gtk.h>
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

#include "bench_support.h"
#include "chat_fixture.h"

extern char** environ;
namespace fs = std::filesystem;
using corvella::bench::Clock;

namespace {

int runs = 7;  // a second argument asks for another number

struct Child {
  pid_t pid = -1;
  int err = -1;  // read end of its stderr
};

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int extra_fd = -1) {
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
  if (c.err >= 0) close(c.err);
}

// The median of the runs that saw it; -1 when none did.
double median(std::vector<double> v) {
  v.erase(std::remove(v.begin(), v.end(), -1.0), v.end());
  return v.empty() ? -1 : corvella::bench::median(std::move(v));
}

// A part of the screen, in screen pixels.
struct Area {
  int x, y, w, h;
};
// The brand row, the sidebar's buttons and the top bar (and the bare window's one word).
constexpr Area kTop{0, 0, 640, 180};
// Under the search box: the chat list's rows, or "No chats yet." for an empty list.
constexpr Area kList{10, 232, 240, 90};

// Whether an area shows text: enough dark pixels on a mostly light ground. Until its page has drawn, the
// program's window shows only its plain ground, which is no text.
bool has_ink(GdkWindow* root, Area a) {
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, a.x, a.y, a.w, a.h);
  if (!pb) return false;
  const int n = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* px = gdk_pixbuf_get_pixels(pb);
  int dark = 0, light = 0;
  for (int y = 0; y < a.h; ++y)
    for (int x = 0; x < a.w; ++x) {
      const guchar* p = px + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(x) * n;
      const int most = std::max({p[0], p[1], p[2]});
      if (most < 128) ++dark;
      else if (most > 200) ++light;
    }
  g_object_unref(pb);
  return dark >= 30 && light * 2 > a.w * a.h;
}

struct Seen {
  double text = -1, list = -1, load = -1, mb = 0;
};

// Starts one program and watches until its text and (when asked) its list show, or 30 s pass.
Seen watch(GdkWindow* root, const std::vector<std::string>& argv, const std::vector<std::string>& env, bool list) {
  Seen seen;
  auto start = Clock::now();
  Child c = spawn(argv, env);
  auto since = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
  std::string err;
  while (since() < 30000 && (seen.text < 0 || (list && seen.list < 0))) {
    char buf[4096];
    ssize_t n;
    while ((n = read(c.err, buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
    if (seen.load < 0 && err.find("command load") != std::string::npos) seen.load = since();
    if (seen.text < 0 && has_ink(root, kTop)) seen.text = since();
    if (list && seen.list < 0 && has_ink(root, kList)) seen.list = since();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // idle
  seen.mb = pss_mb(c.pid);
  end(c);
  // The next run must start on a white screen again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return seen;
}

// A private X server whose root window is white; it names its display on the given pipe.
Child start_x(std::string& display) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  Child x = spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-wr", "-noreset", "-screen", "0", "1280x900x24", "-nolisten", "tcp"}, {}, fds[1]);
  close(fds[1]);
  std::string text;
  char buf[64];
  ssize_t n;
  while (text.find('\n') == std::string::npos && (n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  display = ":" + text.substr(0, text.find('\n'));
  return x;
}

void report(const char* what, const std::vector<Seen>& runs, double bare_text, double parse) {
  std::vector<double> text, list, load, mb;
  for (const auto& s : runs) {
    text.push_back(s.text);
    list.push_back(s.list);
    load.push_back(s.load);
    mb.push_back(s.mb);
  }
  double t = median(text), l = median(list);
  std::printf("%s\n", what);
  std::printf("  first painted text   %5.0f ms   ratio to the bare window %.2f\n", t, t / bare_text);
  std::printf("  chat list drawn      %5.0f ms   ratio to the bare window's text plus the list's parse (%.0f ms) %.2f\n", l,
              parse, l / (bare_text + parse));
  std::printf("  first load call      %5.0f ms\n", median(load));
  std::printf("  idle PSS             %5.0f MB\n", median(mb));
}

}  // namespace

int main(int argc, char** argv) {
  fs::path here = fs::canonical("/proc/self/exe").parent_path();
  fs::path program = argc > 1 ? fs::path(argv[1]) : here.parent_path() / "corvella";
  fs::path bare = here / "bare_window";
  if (argc > 2) runs = std::max(1, std::atoi(argv[2]));
  std::string display;
  Child xvfb = start_x(display);
  setenv("DISPLAY", display.c_str(), 1);
  if (!gtk_init_check(&argc, &argv)) {
    std::printf("start bench: no display\n");
    end(xvfb);
    return 0;
  }
  GdkWindow* root = gdk_get_default_root_window();

  // The big chat list, made once; each run gets its own copy of the data folder.
  corvella::test::TempDir tmp;
  const fs::path& base = tmp.path;
  fs::create_directories(base / "big");
  std::string big = corvella::json::serialize(corvella::bench::make_chats());
  std::ofstream(base / "big" / "chats.json", std::ios::binary) << big;
  std::vector<double> parses;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    auto v = corvella::json::parse(big);
    parses.push_back(corvella::bench::ms_since(t0));
    if (!v.is_array()) return 1;
  }
  double parse = median(parses);

  std::vector<Seen> empty, full, floor;
  for (int run = 0; run < runs; ++run) {
    for (int which = 0; which < 3; ++which) {
      fs::path home = base / ("run-" + std::to_string(run) + "-" + std::to_string(which));
      fs::create_directories(home / "run");
      fs::permissions(home / "run", fs::perms::owner_all);
      fs::create_directories(home / "data");
      if (which == 1) fs::copy_file(base / "big" / "chats.json", home / "data" / "chats.json");
      std::vector<std::string> env = {"DISPLAY=" + display, "HOME=" + home.string(),
                                      "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                      "CORVELLA_HOME=" + (home / "data").string(), "CORVELLA_TEST=1", "PATH=/usr/bin:/bin"};
      if (which == 2) floor.push_back(watch(root, {bare.string()}, env, false));
      else (which == 0 ? empty : full).push_back(watch(root, {program.string()}, env, true));
      fs::remove_all(home);
    }
  }
  end(xvfb);

  std::vector<double> bt, bm;
  for (const auto& s : floor) {
    bt.push_back(s.text);
    bm.push_back(s.mb);
  }
  double bare_text = median(bt);
  std::printf("Cold start, median of %d runs; the floor is a bare WebKitGTK window with one word\n", runs);
  std::printf("bare window\n  first painted text   %5.0f ms\n  idle PSS             %5.0f MB\n", bare_text, median(bm));
  report("corvella, no chats", empty, bare_text, 0);
  report("corvella, 28 MB chat list (400 chats of 60 messages)", full, bare_text, parse);
}
