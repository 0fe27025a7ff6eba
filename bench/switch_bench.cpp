// A switch of chats and a key in the message box, as the user meets them: the real program with a real
// data folder, clicked and typed at through the X server (XTest), its screen watched for the paint.
// Switching between the first two chats of the list, from the click's release to the log's first changed
// pixels, with 100, 1,000 and 10,000 small chats and with the 28 MB list (two chats of 60 long
// messages); a key's press to the box's first changed pixels with the 28 MB list, in a new chat and in a
// chat of 60 messages. The floor of each runs in the same run: the bare list page (bare_window with the
// same list file), whose rows swap a log of the chat's messages, each drawn once and then kept, beside a
// plain text box. Medians (keys: p50 and p95). It reports; it never fails a run.
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "chat_fixture.h"
#include "screen_watch.h"

// Last: Xlib's macros (None, Bool, ...) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace fs = std::filesystem;
using namespace corvella::bench;

namespace {

int switches = 15;  // a second argument asks for another number
constexpr int kKeys = 40;

// Strips across the log, so that a change anywhere in its text is seen in a small read.
constexpr Area kLog[] = {{300, 80, 940, 24},  {300, 200, 940, 24}, {300, 320, 940, 24},
                         {300, 440, 940, 24}, {300, 560, 940, 24}, {300, 660, 940, 24}};
// Where the message box's text shows, in Corvella's window and in the bare page's, whose box sits a little
// lower.
constexpr Area kBox[] = {{399, 725, 746, 75}};
constexpr int kNewX = 48, kNewY = 99;

const auto ms = [](double x) { return std::chrono::microseconds(static_cast<long>(x * 1000)); };

// The pixels of the areas, hashed.
std::uint64_t look(GdkWindow* root, std::span<const Area> areas) {
  std::uint64_t h = 1469598103934665603ull;
  for (const auto& a : areas) {
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, a.x, a.y, a.w, a.h);
    if (!pb) continue;
    const int stride = gdk_pixbuf_get_rowstride(pb), n = gdk_pixbuf_get_n_channels(pb);
    const guchar* px = gdk_pixbuf_get_pixels(pb);
    for (int y = 0; y < a.h; ++y)
      for (int x = 0; x < a.w * n; ++x)
        h = (h ^ px[static_cast<std::ptrdiff_t>(y) * stride + x]) * 1099511628211ull;
    g_object_unref(pb);
  }
  return h;
}

// Milliseconds from `from` until the areas look other than `before`; -1 after 5 s.
double until_changed(GdkWindow* root, std::span<const Area> areas, std::uint64_t before,
                     Clock::time_point from) {
  while (ms_since(from) < 5000) {
    if (look(root, areas) != before) return ms_since(from);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return -1;
}

struct Input {
  Display* dpy;
  void move(int x, int y) const {
    XTestFakeMotionEvent(dpy, -1, x, y, 0);
    XFlush(dpy);
  }
  // Pressed and let go; the time of the release, when the click is made.
  Clock::time_point click(int x, int y) const {
    move(x, y);
    XTestFakeButtonEvent(dpy, 1, True, 0);
    XFlush(dpy);
    XTestFakeButtonEvent(dpy, 1, False, 0);
    XFlush(dpy);
    return Clock::now();
  }
  // The keyboard's focus on the program's window, as a window manager gives it to the window clicked.
  void focus(pid_t pid) const {
    const Atom wm_pid = XInternAtom(dpy, "_NET_WM_PID", True);
    Window root = DefaultRootWindow(dpy), parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (wm_pid == 0 || !XQueryTree(dpy, root, &root, &parent, &kids, &n)) return;
    for (unsigned i = 0; i < n; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy, kids[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                             &data) != Success)
        continue;
      const bool ours =
          data && count == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
      if (data) XFree(data);
      XWindowAttributes attrs;
      if (ours && XGetWindowAttributes(dpy, kids[i], &attrs) && attrs.map_state == IsViewable) {
        XSetInputFocus(dpy, kids[i], RevertToParent, CurrentTime);
        XFlush(dpy);
        break;
      }
    }
    if (kids) XFree(kids);
  }
  Clock::time_point key(KeySym sym) const {
    const KeyCode code = XKeysymToKeycode(dpy, sym);
    XTestFakeKeyEvent(dpy, code, True, 0);
    XFlush(dpy);
    auto at = Clock::now();
    XTestFakeKeyEvent(dpy, code, False, 0);
    XFlush(dpy);
    return at;
  }
};

double percentile(std::vector<double> v, double p) {
  std::erase(v, -1.0);
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

struct Figures {
  double to_rows = -1;
  std::vector<double> switches, new_keys, chat_keys;
};

// Clicks between the first two rows; the first two clicks draw each chat once and are not counted.
std::vector<double> switch_chats(GdkWindow* root, const Input& in) {
  std::vector<double> out;
  for (int i = 0; i < switches + 2; ++i) {
    const int y = kRowTop + kRowStep * (i % 2) + 16;
    const std::uint64_t before = look(root, kLog);
    const double t = until_changed(root, kLog, before, in.click(120, y));
    if (i >= 2) out.push_back(t);
    std::this_thread::sleep_for(ms(300));
  }
  return out;
}

// Keys at a typing pace into the box, which both pages focus when they show a chat, half letters and
// half the backspaces that take them out again.
std::vector<double> type_keys(GdkWindow* root, const Input& in) {
  std::this_thread::sleep_for(ms(400));
  std::vector<double> out;
  for (int i = 0; i < kKeys; ++i) {
    const std::uint64_t before = look(root, kBox);
    out.push_back(until_changed(root, kBox, before, in.key(i < kKeys / 2 ? XK_a : XK_BackSpace)));
    std::this_thread::sleep_for(ms(120));
  }
  return out;
}

// One program on one list: until its rows show and, for Corvella, its chats' messages have all come
// (no call for them in the last second and a half); then the switches, then keys when asked.
Figures run(GdkWindow* root, const Input& in, const std::vector<std::string>& argv,
            const std::vector<std::string>& env, bool keys) {
  Figures f;
  auto start = Clock::now();
  Child c = spawn(argv, env);
  std::string err;
  double last_call = 0;
  while (ms_since(start) < 60000) {
    char buf[4096];
    ssize_t n;
    while ((n = read(c.err, buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
    for (std::size_t at; (at = err.find("command load_messages")) != std::string::npos;) {
      err.erase(0, at + 21);
      last_call = ms_since(start);
    }
    if (f.to_rows < 0 && rows_shown(root)) f.to_rows = ms_since(start);
    if (f.to_rows >= 0 && ms_since(start) - std::max(last_call, f.to_rows) > 1500) break;
    std::this_thread::sleep_for(ms(5));
  }
  in.move(640, 400);
  in.focus(c.pid);
  std::this_thread::sleep_for(ms(200));
  f.switches = switch_chats(root, in);
  if (keys) {
    f.chat_keys = type_keys(root, in);
    in.click(kNewX, kNewY);
    std::this_thread::sleep_for(ms(500));
    f.new_keys = type_keys(root, in);
  }
  end(c);
  std::this_thread::sleep_for(ms(300));
  return f;
}

// `n` chats of four short messages, each text its own.
corvella::json::value small_chats(int n) {
  using namespace corvella;
  json::array chats;
  for (int c = 0; c < n; ++c) {
    json::array messages;
    for (int m = 0; m < 4; ++m) {
      std::string text =
          (m % 2 ? "Answer " : "Question ") + std::to_string(c) + "." + std::to_string(m) + ":";
      while (text.size() < (m % 2 ? 600u : 120u))
        text += " the folder " + std::to_string(c * 7 + m) + " builds";
      messages.push_back(json::object{{"id", "m" + std::to_string(c) + "-" + std::to_string(m)},
                                      {"role", m % 2 ? "assistant" : "user"},
                                      {"text", text}});
    }
    json::object pane{{"id", "p" + std::to_string(c)},
                      {"pick", json::object{{"kind", "claude"}, {"model", "opus"}, {"level", "high"}}},
                      {"messages", std::move(messages)}};
    chats.push_back(json::object{{"id", "c" + std::to_string(c)},
                                 {"title", "Chat " + std::to_string(c) + " about the build"},
                                 {"panes", json::array{std::move(pane)}}});
  }
  return chats;
}

void print_switch(const char* what, const Figures& app, const Figures& bare) {
  const double a = seen_median(app.switches), b = seen_median(bare.switches);
  std::printf("  %-44s %6.1f ms   bare log swap %6.1f ms   ratio %.2f (aim: 1.3 at most)\n", what, a, b,
              a / b);
}

void print_keys(const char* what, const std::vector<double>& app, const std::vector<double>& bare) {
  const double a50 = percentile(app, 0.5), a95 = percentile(app, 0.95);
  const double b50 = percentile(bare, 0.5), b95 = percentile(bare, 0.95);
  std::printf(
      "  %-30s p50 %5.1f ms  p95 %5.1f ms   bare text box p50 %5.1f ms  p95 %5.1f ms   p95 ratio %.2f (aim: "
      "2 at most)\n",
      what, a50, a95, b50, b95, a95 / b95);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path here = fs::canonical("/proc/self/exe").parent_path();
  fs::path program = argc > 1 ? fs::path(argv[1]) : here.parent_path() / "corvella";
  fs::path bare = here / "bare_window";
  if (argc > 2) switches = std::max(1, std::atoi(argv[2]));
  PrivateX screen = private_screen(argc, argv);
  if (!screen.root) {
    std::printf("switch bench: no display\n");
    return 0;
  }
  GdkWindow* root = screen.root;
  const std::string& display = screen.display;
  Input in{GDK_DISPLAY_XDISPLAY(gdk_display_get_default())};

  corvella::test::TempDir tmp;
  struct List {
    const char* what;
    std::string text;
    bool keys;
  };
  std::vector<List> lists = {
      {"100 chats", corvella::json::serialize(small_chats(100)), false},
      {"1,000 chats", corvella::json::serialize(small_chats(1000)), false},
      {"10,000 chats", corvella::json::serialize(small_chats(10000)), false},
      {"28 MB list, two chats of 60 long messages", corvella::json::serialize(make_chats()), true}};
  std::vector<std::pair<Figures, Figures>> seen;
  int round = 0;
  for (const auto& list : lists) {
    fs::path home = tmp.path / ("run-" + std::to_string(round++));
    make_run_folders(home);
    // A data folder that has been loaded before: its list is not copied aside again.
    std::ofstream(home / "data" / "chats.json", std::ios::binary) << list.text;
    fs::copy_file(home / "data" / "chats.json", home / "data" / "chats before sync.json");
    auto env = run_env(display, home);
    Figures app = run(root, in, {program.string()}, env, list.keys);
    Figures floor =
        run(root, in, {bare.string(), "--as-corvella", (home / "data" / "chats.json").string(), kUi}, env,
            list.keys);
    seen.emplace_back(std::move(app), std::move(floor));
    fs::remove_all(home);
  }
  end(screen.xvfb);

  std::printf(
      "Switching chats: the click's release to the log's paint, median of %d switches between the first\n"
      "two chats, beside the bare list page's swap of the same log in the same run\n",
      switches);
  for (std::size_t i = 0; i < lists.size(); ++i) print_switch(lists[i].what, seen[i].first, seen[i].second);
  std::printf(
      "A key's paint in the message box with the 28 MB list: the key's press to the box's paint, %d keys\n",
      kKeys);
  const auto& [app, floor] = seen.back();
  print_keys("in a new chat", app.new_keys, floor.new_keys);
  print_keys("in a chat of 60 messages", app.chat_keys, floor.chat_keys);
}
