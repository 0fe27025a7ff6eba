#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <list>
#include <thread>

#include "hub/dispatch.h"
#include "screen/capture.h"
#include "screen/image.h"
#include "test_support.h"
#include "tools/pane_tools.h"
#include "util/process.h"
#include "util/text.h"

#include <X11/Xlib.h>

using namespace corvella;
using namespace corvella::screen;
namespace asio = boost::asio;
using corvella::test::ScopedEnv;

namespace {

// A made-up picture: left half red, right half blue.
Picture halves(std::uint32_t w, std::uint32_t h) {
  Picture p{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = &p.pixels[(std::size_t{y} * w + x) * 4];
      bool left = x < w / 2;
      px[0] = left ? 200 : 0, px[1] = 0, px[2] = left ? 0 : 200, px[3] = 255;
    }
  return p;
}

ScreenShot shot_of(Picture p, std::int32_t left, std::int32_t top) {
  ScreenShot s;
  s.left = left, s.top = top, s.width = p.width, s.height = p.height;
  s.picture = std::move(p);
  return s;
}

const std::uint8_t* pixel_at(const Picture& p, std::uint32_t x, std::uint32_t y) {
  return &p.pixels[(std::size_t{y} * p.width + x) * 4];
}

std::optional<LastLook> last_look(std::string_view pane) {
  std::optional<LastLook> out;
  with_existing_entry(pane, [&](PaneScreen& e) { out = e.last_look; });
  return out;
}

}  // namespace

TEST(ScreenImage, ShownSizes) {
  const std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t> sizes[] = {
      {1280, 720, 1280, 720}, {800, 600, 800, 600},   {1281, 720, 1280, 719}, {2560, 1440, 1280, 720},
      {1440, 2560, 720, 1280}, {4000, 2, 1280, 1},    {5000, 1, 1280, 1},
  };
  for (auto [w, h, sw, sh] : sizes) {
    EXPECT_EQ(shown_size(w, h), std::make_pair(sw, sh)) << w << "x" << h;
    auto scaled = resized(halves(w, h), sw, sh);
    EXPECT_EQ(scaled.pixels.size(), std::size_t{sw} * sh * 4);
  }
}

// A clock in a corner that moves two thumbnail pixels a little is no change; a bigger move, a wider
// small shift or another size is.
TEST(ScreenImage, TheChangeTest) {
  Picture base = grey_thumbnail(halves(640, 360));
  ASSERT_EQ(base.pixels.size(), 64u * 36u);
  auto with = [&](std::initializer_list<std::size_t> at, int by) {
    Picture p = base;
    for (auto i : at) p.pixels[i] = static_cast<std::uint8_t>(p.pixels[i] + by);
    return p;
  };
  Picture all_up = base;
  for (auto& v : all_up.pixels) v = static_cast<std::uint8_t>(v + 2);
  EXPECT_TRUE(same_screen(base, base));
  EXPECT_TRUE(same_screen(base, with({0, 1}, 20)));
  EXPECT_FALSE(same_screen(base, with({0, 1}, 30)));
  EXPECT_TRUE(same_screen(base, with({0}, 30)));
  EXPECT_FALSE(same_screen(base, all_up));
  EXPECT_FALSE(same_screen(base, Picture{1, 1, {0}}));
}

// Looks over made-up captures: the first is new, the same screen unchanged unless asked again, a
// changed screen or another monitor is new, and a stale mark keeps the view until the next look.
TEST(ScreenImage, LooksKeepTheViewWithThePicture) {
  const std::string pane = "look-1";
  auto first = picture_of_shot(pane, shot_of(halves(2560, 1440), 0, 0), false);
  ASSERT_EQ(first.kind, LookResult::Kind::picture) << first.failure;
  EXPECT_EQ(first.width, 1280u);
  EXPECT_EQ(first.height, 720u);
  EXPECT_TRUE(first.jpeg.starts_with("\xFF\xD8\xFF"));
  EXPECT_EQ(last_picture_geometry(pane), (ScreenView{1280, 720, 0, 0, 2560, 1440}));
  auto kept = last_look(pane);
  ASSERT_TRUE(kept);
  EXPECT_EQ(pixel_at(kept->picture, 100, 100)[0], 200);
  EXPECT_EQ(pixel_at(kept->picture, 1100, 100)[2], 200);

  EXPECT_EQ(picture_of_shot(pane, shot_of(halves(2560, 1440), 0, 0), false).kind, LookResult::Kind::unchanged);
  EXPECT_EQ(picture_of_shot(pane, shot_of(halves(2560, 1440), 0, 0), true).kind, LookResult::Kind::picture);
  mark_look_stale(pane);
  EXPECT_EQ(last_picture_geometry(pane), (ScreenView{1280, 720, 0, 0, 2560, 1440}));
  EXPECT_EQ(picture_of_shot(pane, shot_of(halves(2560, 1440), 0, 0), false).kind, LookResult::Kind::picture);
  // The monitor on the right, showing the same: a new picture all the same, so that the view maps onto it.
  auto other = picture_of_shot(pane, shot_of(halves(1280, 720), 2560, 0), false);
  EXPECT_EQ(other.kind, LookResult::Kind::picture);
  EXPECT_EQ(last_picture_geometry(pane), (ScreenView{1280, 720, 2560, 0, 1280, 720}));
  // A failed capture keeps the last look.
  auto failed = picture_of_shot(pane, fail("The screen could not be seen: gone."), false);
  EXPECT_EQ(failed.kind, LookResult::Kind::failure);
  EXPECT_EQ(failed.failure, "The screen could not be seen: gone.");
  EXPECT_TRUE(last_picture_geometry(pane));
  // Switching screen help off forgets the picture.
  set_pane_screen(pane, false, ScreenMode::DryRun);
  EXPECT_FALSE(last_picture_geometry(pane));
  forget_pane_screen(pane);
}

TEST(ScreenCapture, TheHeadUnderThePointer) {
  std::vector<Head> two{{0, 0, 1920, 1080, false}, {1920, 0, 1280, 720, false}};
  EXPECT_EQ(head_for_pointer(two, 2500, 300)->left, 1920);
  EXPECT_EQ(head_for_pointer(two, 10, 10)->left, 0);
  EXPECT_EQ(head_for_pointer(two, 2500, 900)->left, 0);  // off every head, no primary: the first
  two[1].primary = true;
  EXPECT_EQ(head_for_pointer(two, 2500, 900)->left, 1920);
  EXPECT_FALSE(head_for_pointer({}, 0, 0));
}

// Where the real screen cannot be seen, the look says why and leaves no entry.
TEST(ScreenCapture, NoScreenToSee) {
  struct Case {
    const char *hidden, *display, *wayland, *session, *want;
  };
  const char* x11 = "The screen could not be seen: Corvella needs an X11 session for screen help. Sign out, choose an X11 (Xorg) session in the login "
       "screen's session menu, and sign in again";
  const Case cases[] = {
      {"", ":0", nullptr, nullptr, "The real screen is off in test runs"},
      {nullptr, ":0", "wayland-0", nullptr, x11},
      {nullptr, ":0", nullptr, "wayland", x11},
      {nullptr, nullptr, nullptr, "x11", x11},
  };
  for (const auto& c : cases) {
    ScopedEnv hidden("CORVELLA_HIDDEN", c.hidden), display("DISPLAY", c.display),
        wayland("WAYLAND_DISPLAY", c.wayland), session("XDG_SESSION_TYPE", c.session);
    auto look = screen_picture("never-seen", false);
    EXPECT_EQ(look.kind, LookResult::Kind::failure);
    EXPECT_EQ(look.failure, c.want);
  }
  bool made = false;
  with_existing_entry("never-seen", [&](PaneScreen&) { made = true; });
  EXPECT_FALSE(made);
}

namespace {

// An X server of the test's own, ended with it, as the screen that captures see.
class OwnServer : public ::testing::Test {
 protected:
  // Starts it (the display number comes on its standard output) and points DISPLAY at it; false when
  // it did not come up.
  bool start(std::vector<std::string> argv) {
    argv.insert(argv.end(), {"-displayfd", "1"});
    server_.emplace(std::move(argv), test::Helper::Output{dir_.path / "display", dir_.path / "log"});
    std::string display = test::x_display_of(*server_, dir_.path / "display");
    if (display.empty()) return false;
    env_.emplace_back("DISPLAY", display.c_str());
    for (const char* name : {"CORVELLA_HIDDEN", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"}) env_.emplace_back(name, nullptr);
    return true;
  }

  test::TempDir dir_;
  std::optional<test::Helper> server_;
  std::list<ScopedEnv> env_;
};

// A private Xvfb of 2560 x 1440, which keeps its root as it is when the painter leaves; the root is
// painted red on the left half and blue on the right, with the pointer on it.
class PrivateScreen : public OwnServer {
 protected:
  void SetUp() override {
    static const auto xvfb = find_program("Xvfb");
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(start({xvfb->string(), "-screen", "0", "2560x1440x24", "-nolisten", "tcp", "-noreset"}))
        << test::read_file(dir_.path / "log");
    paint();
  }
  void paint() {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    XSetForeground(d, gc, 0xC80000);
    XFillRectangle(d, root, gc, 0, 0, 1280, 1440);
    XSetForeground(d, gc, 0x0000C8);
    XFillRectangle(d, root, gc, 1280, 0, 1280, 1440);
    XWarpPointer(d, 0, root, 0, 0, 0, 0, 2000, 700);
    XFreeGC(d, gc);
    XSync(d, False);
    XCloseDisplay(d);
  }
};

}  // namespace

TEST_F(PrivateScreen, CapturesTheMonitorAndScalesIt) {
  auto shot = capture_monitor();
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->width, 2560u);
  EXPECT_EQ(shot->height, 1440u);
  EXPECT_EQ(std::vector<std::uint8_t>(pixel_at(shot->picture, 10, 10), pixel_at(shot->picture, 10, 10) + 4),
            (std::vector<std::uint8_t>{0xC8, 0, 0, 255}));
  EXPECT_EQ(std::vector<std::uint8_t>(pixel_at(shot->picture, 2000, 10), pixel_at(shot->picture, 2000, 10) + 4),
            (std::vector<std::uint8_t>{0, 0, 0xC8, 255}));

  const std::string pane = "x-1";
  auto first = screen_picture(pane, false);
  ASSERT_EQ(first.kind, LookResult::Kind::picture) << first.failure;
  EXPECT_EQ(std::make_pair(first.width, first.height), std::make_pair(1280u, 720u));
  EXPECT_EQ(last_picture_geometry(pane), (ScreenView{1280, 720, 0, 0, 2560, 1440}));
  EXPECT_EQ(screen_picture(pane, false).kind, LookResult::Kind::unchanged);
  EXPECT_EQ(screen_picture(pane, true).kind, LookResult::Kind::picture);
  mark_look_stale(pane);
  EXPECT_EQ(last_picture_geometry(pane), (ScreenView{1280, 720, 0, 0, 2560, 1440}));
  EXPECT_EQ(screen_picture(pane, false).kind, LookResult::Kind::picture);
  forget_pane_screen(pane);
}

// The agent's look through the tool server's dispatcher: text and JPEG with a finished step, then
// only the unchanged sentence; nothing without an answer that the user waits for.
TEST_F(PrivateScreen, LookAtScreenTool) {
  test::TempDir data, work;
  auto state = hub::make_tool_state(data.path, nullptr).value();
  std::vector<std::string> news;
  std::string url = hub::open_tool_door(*state, "x-2", work.path, "claude");
  auto door = hub::find_door(*state, url.substr(url.rfind('/') + 1));
  auto call = [&](const char* arguments) {
    asio::io_context io;
    auto f = asio::co_spawn(io, hub::dispatch_tool_call("look_at_screen", parse_json(arguments).value(), door, state),
                            asio::use_future);
    io.run();
    return f.get();
  };
  set_pane_screen("x-2", true, ScreenMode::DryRun);
  auto idle = call("{}");
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error(), "The user is not waiting for an answer right now, so the screen is closed.");

  tools::set_pane_tool_folder(*state, "x-2", work.path, [&](const json::value& v) { news.push_back(to_json(v)); });
  auto first = call("{}");
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(to_json((*first)[0]),
            R"({"type":"text","text":"The screen, 1280 x 720 pixels. Mode: Dry run. Use these pixels in screen_do."})");
  const auto& image = (*first)[1].as_object();
  EXPECT_EQ(image.at("mimeType"), "image/jpeg");
  EXPECT_TRUE(base64_decode(image.at("data").as_string()).value_or("").starts_with("\xFF\xD8\xFF"));
  ASSERT_EQ(news.size(), 1u);
  auto step = parse_json(news[0]).value();
  std::string path(step.at("step").at("pics").at(0).at("path").as_string());
  EXPECT_TRUE(std::filesystem::exists(path));
  step.at("step").at("pics").at(0).as_object()["path"] = "kept";
  EXPECT_EQ(to_json(step), R"({"status":"Looking at the screen","step":{"id":"file0","kind":"look",)"
                           R"("text":"the screen","done":true,"pics":[{"name":"The screen","path":"kept"}]}})");

  // `again` only counts as a boolean true.
  for (const char* arguments : {"{}", R"({"again":"true"})", R"({"again":1})"}) {
    auto second = call(arguments);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(to_json(*second), R"([{"type":"text","text":"The screen has not changed since your last look. )"
                                R"(Use the picture you already have."}])")
        << arguments;
  }
  EXPECT_EQ(news.back(), R"({"step":{"id":"file3","kind":"look","text":"the screen: no change","done":true}})");
  set_pane_screen("x-2", true, ScreenMode::Drive);
  auto again = call(R"({"again":true})");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(to_json((*again)[0]),
            R"({"type":"text","text":"The screen, 1280 x 720 pixels. Mode: Drive. Use these pixels in screen_do."})");
  forget_pane_screen("x-2");
}

namespace {

// Two heads, 1920 x 1080 and 1280 x 720 beside it, on an X server with the dummy video driver (Xvfb
// shows one head whatever it is told). The server needs root's rights.
class TwoHeads : public OwnServer {
 protected:
  void SetUp() override {
    static const auto xorg = find_program("Xorg"), xrandr = find_program("xrandr"), xdotool = find_program("xdotool");
    if (::geteuid() != 0) GTEST_SKIP() << "The X server with two heads needs root's rights";
    if (!xorg || !xrandr || !xdotool) GTEST_SKIP() << "Xorg, xrandr or xdotool is not installed";
    test::write_file(dir_.path / "xorg.conf", R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "3200x1080" 300.00 3200 3248 3280 3360 1080 1083 1088 1100
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 3200 1080
  EndSubSection
EndSection
)");
    if (!start({xorg->string(), "-noreset", "-nolisten", "tcp", "-keeptty", "-novtswitch", "-sharevts", "-config",
                (dir_.path / "xorg.conf").string(), "-logfile", (dir_.path / "xorg.log").string()}))
      GTEST_SKIP() << "The X server with the dummy driver did not start: " << test::read_file(dir_.path / "log");
    const std::vector<std::vector<std::string>> setup = {
        {"--newmode", "3200x1080", "300.00", "3200", "3248", "3280", "3360", "1080", "1083", "1088", "1100"},
        {"--addmode", "DUMMY0", "3200x1080"},
        {"--output", "DUMMY0", "--mode", "3200x1080"},
        {"--setmonitor", "left", "1920/508x1080/286+0+0", "DUMMY0"},
        {"--setmonitor", "right", "1280/338x720/190+1920+0", "none"},
    };
    for (const auto& args : setup) {
      std::vector<std::string> argv{xrandr->string()};
      argv.insert(argv.end(), args.begin(), args.end());
      ASSERT_EQ(run(argv), 0) << argv[1];
    }
    ASSERT_EQ(run({xdotool->string(), "mousemove", "2500", "300"}), 0);
  }
  // The program's exit status, once it ended.
  int run(std::vector<std::string> argv) {
    test::Helper h(std::move(argv));
    for (int i = 0; i < 500 && test::alive(h.pid()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int status = h.end();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

}  // namespace

TEST_F(TwoHeads, TheHeadUnderThePointerIsTaken) {
  auto shot = capture_monitor();
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(std::make_tuple(shot->left, shot->top, shot->width, shot->height), std::make_tuple(1920, 0, 1280u, 720u));
  auto look = screen_picture("two-1", false);
  ASSERT_EQ(look.kind, LookResult::Kind::picture) << look.failure;
  EXPECT_EQ(last_picture_geometry("two-1"), (ScreenView{1280, 720, 1920, 0, 1280, 720}));
  forget_pane_screen("two-1");
}
