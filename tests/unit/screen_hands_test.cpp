// The real mouse and keyboard on a private X server: what a small X client in it receives, and that a
// hidden run or a Wayland session gets no hands at all.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "screen/mod.h"
#include "test_support.h"
#include "util/process.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

using namespace corvella;
using namespace corvella::screen;
using corvella::test::ScopedEnv;

// Each case leaves a single obstacle in place, so the message shows which check refused. The null
// entries matter as much as the set ones: the display that cannot be opened is only reported once
// neither the hidden flag nor Wayland has refused first.
TEST(RealHands, NoneInHiddenRunsOrWayland) {
  struct Case {
    const char *hidden, *display, *wayland, *want;
  };
  const Case cases[] = {
      {"1", ":0", nullptr, "The real screen is off in test runs"},
      {nullptr, ":0", "wayland-0",
       "The mouse or keyboard did not respond: Corvella needs an X11 session for screen help. Sign out, choose an X11 (Xorg) session in the login "
       "screen's session menu, and sign in again"},
      {nullptr, ":987", nullptr, "The mouse or keyboard did not respond: the X display could not be opened"},
  };
  for (const auto& c : cases) {
    // Built anew in each round and gone at its end, so no case runs with the variables of the one
    // before.
    ScopedEnv hidden("CORVELLA_HIDDEN", c.hidden), display("DISPLAY", c.display), wayland("WAYLAND_DISPLAY", c.wayland),
        session("XDG_SESSION_TYPE", nullptr);
    auto hands = build_real_hands();
    ASSERT_FALSE(hands);
    EXPECT_EQ(hands.error(), c.want);
  }
}

namespace {

// A window of its own on the server that takes the keyboard and records the buttons and the text that
// reach it, reading the keyboard map afresh whenever it changes.
class Recorder {
 public:
  Recorder() : d_(XOpenDisplay(nullptr)) {
    if (!d_) return;
    Window root = DefaultRootWindow(d_);
    w_ = XCreateSimpleWindow(d_, root, 0, 0, 400, 300, 0, 0, 0xffffff);
    // StructureNotifyMask is what brings MapNotify; without it the loop below would wait forever.
    XSelectInput(d_, w_, KeyPressMask | ButtonPressMask | StructureNotifyMask);
    XMapWindow(d_, w_);
    for (XEvent e;;) {
      XNextEvent(d_, &e);
      if (e.type == MapNotify) break;
    }
    // Only after MapNotify: X answers BadMatch for a window that is not yet viewable, and Xlib's
    // default error handler ends the process.
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    // The round trip makes sure the server has moved the focus before a test sends its first key.
    XSync(d_, False);
    // Started in the body because done_, lock_ and seen_ are declared after reader_ and would not
    // exist yet in the initializer list. From here to the join only this thread talks to the
    // display.
    reader_ = std::thread([this] { read(); });
  }
  // The reader must have ended before the display it uses is closed. It looks at done_ at least
  // every 20 ms when idle, so the join is short.
  ~Recorder() {
    done_ = true;
    if (reader_.joinable()) reader_.join();
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  // What arrived in the last quiet moment: "b1" for a button, the text typed, "<Tab>" and the like.
  std::string take() {
    // Slept without the lock, so that the reader can go on adding events meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::lock_guard hold(lock_);
    return std::exchange(seen_, {});
  }

 private:
  void read() {
    pollfd p{ConnectionNumber(d_), POLLIN, 0};
    while (!done_) {
      // Asked before the poll because Xlib may already have read events into its own queue, where
      // polling the socket would not show them.
      if (!XPending(d_)) {
        ::poll(&p, 1, 20);
        continue;
      }
      XEvent e;
      XNextEvent(d_, &e);
      std::lock_guard hold(lock_);
      // XLookupString decodes with a map that Xlib caches; a keycode given a new symbol would
      // otherwise still come out as the old one.
      if (e.type == MappingNotify) {
        XRefreshKeyboardMapping(&e.xmapping);
      } else if (e.type == ButtonPress) {
        seen_ += "b" + std::to_string(e.xbutton.button) + " ";
      } else if (e.type == KeyPress) {
        char text[16] = {};
        KeySym sym = NoSymbol;
        // The text comes back in Latin-1, so é would be one byte that never equals the UTF-8 in
        // the tests; it is recognised by its symbol instead.
        int n = XLookupString(&e.xkey, text, sizeof text, &sym, nullptr);
        if (sym == XK_Tab) seen_ += "<Tab>";
        else if (sym == XK_Return) seen_ += "<Return>";
        else if (IsModifierKey(sym)) continue;
        else if (sym == XK_eacute) seen_ += "é";
        else seen_.append(text, n);
      }
    }
  }

  Display* d_;
  Window w_ = 0;
  std::thread reader_;
  std::atomic<bool> done_{false};
  std::mutex lock_;
  std::string seen_;
};

class PrivateServer : public ::testing::Test {
 protected:
  void SetUp() override {
    static const auto xvfb = find_program("Xvfb");
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
    // With -displayfd 1 the server picks a free display number itself and writes it to its
    // standard output, here the file "display".
    server_.emplace(std::vector<std::string>{xvfb->string(), "-screen", "0", "1280x720x24", "-nolisten", "tcp",
                                             "-noreset", "-displayfd", "1"},
                    test::Helper::Output{dir_.path / "display", dir_.path / "log"});
    std::string display = test::x_display_of(*server_, dir_.path / "display");
    ASSERT_FALSE(display.empty()) << test::read_file(dir_.path / "log");
    env_.emplace_back("DISPLAY", display.c_str());
    // These would make build_real_hands refuse when the tests are run from a Wayland desktop or a
    // hidden run.
    for (const char* name : {"CORVELLA_HIDDEN", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"}) env_.emplace_back(name, nullptr);
  }

  // Declared first and so destroyed last, after the server that writes its output here.
  test::TempDir dir_;
  std::optional<test::Helper> server_;
  std::list<ScopedEnv> env_;
};

// Asks the server itself over a connection of its own: 32 bytes with one bit per keycode, so a
// nonzero byte means some key is held.
bool any_key_down() {
  Display* d = XOpenDisplay(nullptr);
  char keys[32] = {};
  XQueryKeymap(d, keys);
  XCloseDisplay(d);
  for (char k : keys)
    if (k) return true;
  return false;
}

}  // namespace

TEST_F(PrivateServer, RealInputReachesTheScreen) {
  Recorder window;
  ASSERT_TRUE(window.ok());
  auto made = build_real_hands();
  ASSERT_TRUE(made) << made.error();
  ScreenHands& hands = **made;

  ASSERT_TRUE(hands.move_to(321, 123));
  EXPECT_EQ(hands.pointer(), (std::pair<std::int32_t, std::int32_t>{321, 123}));

  struct Click {
    MouseButton button;
    std::uint8_t count;
    const char* seen;
  };
  for (auto [button, count, seen] : {Click{MouseButton::left, 1, "b1 "}, Click{MouseButton::right, 2, "b3 b3 "},
                                     Click{MouseButton::middle, 1, "b2 "}, Click{MouseButton::left, 0, ""}}) {
    ASSERT_TRUE(hands.click(button, count));
    EXPECT_EQ(window.take(), seen);
  }
  // X reports the wheel as buttons: 4 up, 5 down, 6 left, 7 right. Positive amounts go down, and
  // the vertical part is sent before the horizontal.
  ASSERT_TRUE(hands.scroll(0, 3));
  EXPECT_EQ(window.take(), "b5 b5 b5 ");
  ASSERT_TRUE(hands.scroll(-1, -1));
  EXPECT_EQ(window.take(), "b4 b6 ");
  // A wheel amount has a bound: a billion notches end quickly.
  ASSERT_TRUE(hands.scroll(0, 1'000'000'000));
  // Each press is recorded as the three bytes "b5 ", so 3000 bytes are 1000 notches.
  EXPECT_EQ(window.take().size(), 3000u);

  ASSERT_TRUE(hands.type_text("a\tb\n"));
  EXPECT_EQ(window.take(), "a<Tab>b<Return>");
  ASSERT_TRUE(hands.type_text("é!"));
  EXPECT_EQ(window.take(), "é!");
  // The length is given because a plain literal would end at the null. The whole text is refused:
  // not even the "a" before it is typed.
  auto nul = hands.type_text(std::string("a\0b", 3));
  EXPECT_EQ(nul.error(), "The mouse or keyboard did not respond: the text contained a null byte");
  EXPECT_EQ(window.take(), "");

  for (const char* name : {"q", "Q"}) {
    ASSERT_TRUE(hands.key(name, true));
    ASSERT_TRUE(hands.key(name, false));
    EXPECT_EQ(window.take(), "q");
  }
  for (const char* name : {"Tab", "fn", "shift+a"}) {
    auto r = hands.key(name, true);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "The key " + std::string(name) + " cannot be pressed here");
  }
  // A key left down goes up when the hands go.
  ASSERT_TRUE(hands.key("shift", true));
  // The recorder leaves modifiers out, so a held Shift can only be seen in the server's key state.
  EXPECT_TRUE(any_key_down());
  // Destroys the hands, so the reference taken above is dead from here on.
  made->reset();
  EXPECT_FALSE(any_key_down());
}
