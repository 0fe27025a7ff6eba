// A Drive screen_do of one click in a chat whose Drive is allowed, from the tool call to the click at the
// X server (a window of this program's own on a private Xvfb receives it), beside `xdotool mousemove X Y
// click 1` timed the same way in the same run. It reports; it never fails because a machine is slow.
#include <poll.h>

#include <cstdio>
#include <future>

#include "bench_support.h"
#include "private_x.h"
#include "screen/mod.h"
#include "test_support.h"
#include "util/asio_frames.h"
#include "util/process.h"

#include <X11/Xlib.h>

using namespace corvella;

namespace {

// Waits until the window gets a press of the left button: false when none came within 5 seconds.
bool wait_for_click(Display* d) {
  const auto until = bench::Clock::now() + std::chrono::seconds(5);
  for (;;) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ButtonPress && e.xbutton.button == Button1) return true;
    }
    if (bench::Clock::now() > until) return false;
    pollfd connection{ConnectionNumber(d), POLLIN, 0};
    ::poll(&connection, 1, 100);
  }
}

}  // namespace

int main() {
  return bench::reporting_faults("screen_do", [] {
    auto xvfb = find_program("Xvfb");
    const std::string xdotool = bench::system_program("xdotool");
    if (!xvfb || xdotool.empty()) {
      std::printf("screen_do: Xvfb or xdotool is not installed, nothing measured\n");
      return 0;
    }
    test::TempDir tmp;
    bench::PrivateX x(*xvfb);
    if (!x.started()) {
      std::printf("screen_do: Xvfb did not start\n");
      return 1;
    }

    // The window that the clicks land in, over the whole screen.
    Display* d = XOpenDisplay(nullptr);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = ButtonPressMask;
    Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1280, 720, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(d, w);
    XSync(d, False);

    const std::string pane = "bench-pane";
    screen::with_pane_entry(pane, [](screen::PaneScreen& e) {
      e.on = true;
      e.mode = screen::ScreenMode::Drive;
      e.drive_ok = true;
      screen::LastLook look;
      look.view = screen::ScreenView{1280, 720, 0, 0, 1280, 720};
      e.last_look = std::move(look);
    });
    boost::asio::io_context io;
    bench::IoThreads threads(io);
    auto tools = std::make_shared<hub::ToolState>();
    tools->pictures_folder = tmp.path;
    tools->blocking = [](std::function<void()> f) { std::thread(std::move(f)).detach(); };
    auto turn = std::make_shared<hub::RunningTurn>();
    turn->news = [](const json::value&) {};

    constexpr int rounds = 15;
    std::vector<double> to_click, to_end, floor;
    std::string report;
    for (int r = 0; r < rounds; ++r) {
      screen::with_pane_entry(pane, [](screen::PaneScreen& e) { e.drive_ok = true; });
      const auto start = bench::Clock::now();
      auto done = boost::asio::co_spawn(io, screen::screen_do(screen::ScreenDoCall{pane, "click 640 360 \"OK\"", "", turn, nullptr, tools, {}, {}}),
                                        boost::asio::use_future);
      const bool clicked = wait_for_click(d);
      to_click.push_back(bench::ms_since(start));
      auto out = done.get();
      to_end.push_back(bench::ms_since(start));
      if (!out || !clicked) {
        std::printf("screen_do: the click did not come: %s\n", out ? out->report.c_str() : out.error().c_str());
        return 1;
      }
      report = out->report;

      std::vector<std::string> words{xdotool, "mousemove", "100", "100", "click", "1"};
      auto argv = bench::argv_of(words);
      const auto bare = bench::Clock::now();
      const pid_t pid = bench::spawn(xdotool, argv);
      if (!wait_for_click(d)) {
        std::printf("screen_do: xdotool's click did not come\n");
        return 1;
      }
      floor.push_back(bench::ms_since(bare));
      bench::wait_exit(pid);
    }
    XDestroyWindow(d, w);
    XCloseDisplay(d);
    const double ours = bench::median(to_click), whole = bench::median(to_end), bare = bench::median(floor);
    std::printf("the run's report: %s", report.c_str());
    std::printf("screen_do click, tool call to the click at the X server: %.1f ms (median of %d)\n", ours, rounds);
    std::printf("screen_do click, tool call to the call's end: %.1f ms\n", whole);
    std::printf("xdotool mousemove 100 100 click 1, start to the click: %.1f ms\n", bare);
    const double aim = 90 + 30 + 2 * bare;
    std::printf("aim: within 90 + 30 ms and 2 x xdotool = %.1f ms: %s (to the call's end: %s)\n", aim,
                ours <= aim ? "met" : "missed", whole <= aim ? "met" : "missed");
    return 0;
  });
}
