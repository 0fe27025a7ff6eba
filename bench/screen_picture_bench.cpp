// A model's look at a 2560 x 1440 screen (screen_picture: the grab, the scaling to 1280 x 720, the
// thumbnail, the JPEG and the pane's record), beside a bare XShmGetImage of the same area in the same
// run, which is the floor. A private Xvfb of its own, ended with the run. Medians of alternating rounds.
// It reports; it never fails because a machine is slow.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "screen/capture.h"
#include "test_support.h"
#include "util/process.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

using namespace corvella;

namespace {

constexpr int rounds = 30;

// The floor: one connection and one shared segment, made before the timing, and the grab alone.
struct BareGrab {
  Display* d = XOpenDisplay(nullptr);
  XShmSegmentInfo info{};
  XImage* image = nullptr;
  BareGrab() {
    if (!d) return;
    int s = DefaultScreen(d);
    image = XShmCreateImage(d, DefaultVisual(d, s), static_cast<unsigned>(DefaultDepth(d, s)), ZPixmap, nullptr,
                            &info, 2560, 1440);
    info.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
    info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    shmctl(info.shmid, IPC_RMID, nullptr);
    XShmAttach(d, &info);
    XSync(d, False);
  }
  ~BareGrab() {
    if (!image) return;
    XShmDetach(d, &info);
    shmdt(info.shmaddr);
    image->data = nullptr;
    XDestroyImage(image);
    XCloseDisplay(d);
  }
  void grab() { XShmGetImage(d, DefaultRootWindow(d), image, 0, 0, AllPlanes); }
};

}  // namespace

int main() {
  auto xvfb = find_program("Xvfb");
  if (!xvfb) {
    std::printf("screen_picture: Xvfb is not installed, nothing measured\n");
    return 0;
  }
  test::TempDir tmp;
  test::Helper server({xvfb->string(), "-displayfd", "1", "-screen", "0", "2560x1440x24", "-nolisten", "tcp"},
                      test::Helper::Output{tmp.path / "display", tmp.path / "log"});
  std::string own = test::x_display_of(server, tmp.path / "display");
  if (own.empty()) {
    std::printf("screen_picture: Xvfb did not start\n");
    return 1;
  }
  test::ScopedEnv display("DISPLAY", own.c_str()), hidden("CORVELLA_HIDDEN", nullptr),
      wayland("WAYLAND_DISPLAY", nullptr), session("XDG_SESSION_TYPE", nullptr);
  BareGrab bare;
  if (!bare.image) {
    std::printf("screen_picture: no shared memory grab on the private screen\n");
    return 1;
  }
  std::vector<double> ours, floor;
  int pictures = 0;
  for (int i = 0; i < rounds; ++i) {
    auto start = bench::Clock::now();
    auto look = screen::screen_picture("bench", true);
    ours.push_back(bench::ms_since(start));
    if (look.kind == screen::LookResult::Kind::picture) ++pictures;
    start = bench::Clock::now();
    bare.grab();
    floor.push_back(bench::ms_since(start));
  }
  double a = bench::median(ours), b = bench::median(floor);
  std::printf("screen_picture of a 2560 x 1440 screen: median %.2f ms over %d runs (%d pictures)\n", a, rounds,
              pictures);
  std::printf("bare XShmGetImage of the same area: median %.2f ms\n", b);
  std::printf("aim: at most 4 x the bare grab + 40 ms = %.2f ms: %s\n", 4 * b + 40, a <= 4 * b + 40 ? "met" : "missed");
  screen::forget_pane_screen("bench");
  return 0;
}
