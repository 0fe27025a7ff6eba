// A screen picture while both Buzz windows show (kept out of it: their shapes emptied, the repaint
// waited for, the shapes put back) beside the same picture with no Buzz window, in the same run: on a
// private 1920 x 1080 Xvfb without a compositor, then with xcompmgr on it. The two windows stand in as
// plain X windows of the same places: the bar, and the layer shaped to three bubbles (without the
// compositor) or whole (with it). Medians of alternating rounds; it reports, never fails for a slow machine.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "screen/capture.h"
#include "test_support.h"
#include "util/process.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

using namespace corvella;

namespace {

constexpr int rounds = 40;

struct Stand {
  Display* d = XOpenDisplay(nullptr);
  Window bar = 0, layer = 0;
  explicit Stand(bool whole_layer) {
    if (!d) return;
    Window root = DefaultRootWindow(d);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0x1c1c1b;
    bar = XCreateWindow(d, root, 700, 6, 520, 94, 0, CopyFromParent, InputOutput, CopyFromParent,
                        CWOverrideRedirect | CWBackPixel, &a);
    a.background_pixel = 0xff0000;
    layer = XCreateWindow(d, root, 0, 0, 1920, 1079, 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel, &a);
    if (!whole_layer) {
      XRectangle boxes[] = {{100, 100, 200, 80}, {900, 500, 240, 90}, {300, 900, 1300, 120}};
      XShapeCombineRectangles(d, layer, ShapeBounding, 0, 0, boxes, 3, ShapeSet, Unsorted);
    }
    XSync(d, False);
  }
  ~Stand() {
    if (d) XCloseDisplay(d);
  }
  void show(bool on) {
    for (Window w : {bar, layer}) {
      if (on) XMapRaised(d, w);
      else XUnmapWindow(d, w);
    }
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // painted, by the compositor too
  }
};

void measure(const char* name, bool composited, double allowance) {
  Stand stand(composited);
  if (!stand.d) {
    std::printf("buzz_capture: no display\n");
    return;
  }
  std::vector<unsigned long> ids{stand.bar, stand.layer};
  std::vector<double> shown, floor;
  int failed = 0;
  for (int i = 0; i < rounds; ++i) {
    stand.show(true);
    screen::hide_from_pictures({[ids] { return ids; }, nullptr});
    auto start = bench::Clock::now();
    if (!screen::capture_monitor()) ++failed;
    shown.push_back(bench::ms_since(start));
    stand.show(false);
    screen::hide_from_pictures({});
    start = bench::Clock::now();
    if (!screen::capture_monitor()) ++failed;
    floor.push_back(bench::ms_since(start));
  }
  const double a = bench::median(shown), b = bench::median(floor);
  std::printf("%s: a picture with both Buzz windows shown: median %.2f ms over %d runs%s\n", name, a, rounds,
              failed ? " (some failed)" : "");
  std::printf("%s: the same picture with no Buzz window: median %.2f ms\n", name, b);
  std::printf("%s: aim at most 1.3 x that + %.0f ms = %.2f ms: %s\n", name, allowance, 1.3 * b + allowance,
              a <= 1.3 * b + allowance ? "met" : "missed");
}

}  // namespace

int main() {
  auto xvfb = find_program("Xvfb");
  auto xcompmgr = find_program("xcompmgr");
  if (!xvfb) {
    std::printf("buzz_capture: Xvfb is not installed, nothing measured\n");
    return 0;
  }
  test::TempDir tmp;
  test::Helper server({xvfb->string(), "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
                      test::Helper::Output{tmp.path / "display", tmp.path / "log"});
  std::string own = test::x_display_of(server, tmp.path / "display");
  if (own.empty()) {
    std::printf("buzz_capture: Xvfb did not start\n");
    return 1;
  }
  test::ScopedEnv display("DISPLAY", own.c_str()), hidden("CORVELLA_HIDDEN", nullptr),
      wayland("WAYLAND_DISPLAY", nullptr), session("XDG_SESSION_TYPE", nullptr);
  measure("no compositor", false, 5);
  if (!xcompmgr) {
    std::printf("buzz_capture: xcompmgr is not installed, the composited case is not measured\n");
    return 0;
  }
  test::Helper compositor({xcompmgr->string()}, test::Helper::Output{tmp.path / "cm_out", tmp.path / "cm_log"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  measure("xcompmgr", true, 30);
  return 0;
}
