// Corvella's own windows on a private X server without a window manager: windows that carry this
// process's id stand in for the toolkit's, which marks every window it makes that way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <list>
#include <mutex>

#include "screen/bridge.h"
#include "screen/windows.h"
#include "test_support.h"
#include "tools/approval.h"
#include "util/process.h"

// Xlib's macros (None, Bool, Status...) stay below every other header.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

using namespace corvella;
using namespace corvella::screen;
using corvella::test::ScopedEnv;

namespace {

class OwnScreenWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    static const auto xvfb = find_program("Xvfb");
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
    server_.emplace(std::vector<std::string>{xvfb->string(), "-screen", "0", "1280x720x24", "-nolisten", "tcp",
                                             "-noreset", "-displayfd", "1"},
                    test::Helper::Output{dir_.path / "display", dir_.path / "log"});
    std::string display = test::x_display_of(*server_, dir_.path / "display");
    ASSERT_FALSE(display.empty()) << test::read_file(dir_.path / "log");
    d_ = XOpenDisplay(display.c_str());
    ASSERT_NE(d_, nullptr);
    env_.emplace_back("DISPLAY", display.c_str());
    for (const char* name : {"CORVELLA_HIDDEN", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"}) env_.emplace_back(name, nullptr);
  }
  void TearDown() override {
    if (d_) XCloseDisplay(d_);
  }

  // A mapped window; `pid` 0 leaves its process id out.
  Window window(int x, int y, unsigned w, unsigned h, unsigned long pid, Window parent = 0) {
    Window made = XCreateSimpleWindow(d_, parent ? parent : DefaultRootWindow(d_), x, y, w, h, 0, 0, 0xffffff);
    if (pid) {
      XChangeProperty(d_, made, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pid), 1);
    }
    XMapWindow(d_, made);
    XSync(d_, False);
    // A window manager maps it once it has framed it.
    EXPECT_TRUE(test::eventually([&] {
      XWindowAttributes a{};
      return XGetWindowAttributes(d_, made, &a) && a.map_state == IsViewable;
    }));
    return made;
  }
  void focus(Window w) {
    XSetInputFocus(d_, w, RevertToParent, CurrentTime);
    XSync(d_, False);
  }

  test::TempDir dir_;
  std::optional<test::Helper> server_;
  Display* d_ = nullptr;
  std::list<ScopedEnv> env_;
  const unsigned long me_ = static_cast<unsigned long>(::getpid()), other_ = me_ + 1;
};

}  // namespace

TEST_F(OwnScreenWindows, WhichWindowsAreOurs) {
  Window ours = window(0, 0, 400, 300, me_);
  Window child = window(10, 10, 50, 50, 0, ours);
  Window foreign = window(500, 0, 400, 300, other_);
  Window dialog = window(0, 400, 200, 100, other_);
  XSetTransientForHint(d_, dialog, ours);
  // A frame as a window manager makes it, around a client window of ours.
  Window frame = window(900, 400, 300, 200, 0);
  Window client = window(5, 20, 290, 175, me_, frame);
  long normal[2] = {NormalState, 0};
  Atom wm_state = XInternAtom(d_, "WM_STATE", False);
  XChangeProperty(d_, client, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(normal), 2);
  XSync(d_, False);

  for (auto [w, want] : {std::pair{ours, true}, {child, true}, {dialog, true}, {frame, true}, {client, true},
                         {foreign, false}, {DefaultRootWindow(d_), false}, {Window{0}, false}})
    EXPECT_EQ(own_window_at(d_, w), want) << w;

  EXPECT_TRUE(ours_at(d_, 100, 100));
  EXPECT_TRUE(ours_at(d_, 20, 20)) << "on the child";
  EXPECT_FALSE(ours_at(d_, 600, 100));
  EXPECT_FALSE(ours_at(d_, 1000, 300)) << "no window there";
  EXPECT_TRUE(ours_at(d_, 1000, 500)) << "in the frame";

  // A layer of ours over the other program that lets the pointer through decides nothing.
  Window layer = window(0, 0, 1280, 400, me_);
  XShapeCombineRectangles(d_, layer, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  XSync(d_, False);
  EXPECT_FALSE(ours_at(d_, 600, 100));
  EXPECT_TRUE(ours_at(d_, 100, 100));
  XRectangle part{0, 0, 100, 100};
  XShapeCombineRectangles(d_, layer, ShapeInput, 0, 0, &part, 1, ShapeSet, Unsorted);
  XSync(d_, False);
  EXPECT_TRUE(ours_at(d_, 50, 50)) << "where the layer takes input it decides";
  EXPECT_FALSE(ours_at(d_, 600, 100));

  // After 2000 windows without a decision, the answer is the careful one.
  for (int i = 0; i < 2000; ++i) window(1270, 710, 1, 1, other_);
  EXPECT_TRUE(ours_at(d_, 600, 100));
}

TEST_F(OwnScreenWindows, TheWindowInFrontAndGivingItBack) {
  Window ours = window(0, 0, 400, 300, me_);
  Window foreign = window(500, 0, 400, 300, other_);
  focus(foreign);
  EXPECT_EQ(front_window(d_), foreign);
  EXPECT_FALSE(ours_in_front(d_));
  focus(ours);
  EXPECT_TRUE(ours_in_front(d_));

  // Without a window manager the window is raised and given the focus.
  bring_to_front(d_, foreign);
  EXPECT_EQ(front_window(d_), foreign);
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &kids, &n);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(kids[n - 1], foreign) << "on top";
  XFree(kids);

  // A manager's word on the active window comes before the focus.
  Atom active = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
  XChangeProperty(d_, DefaultRootWindow(d_), active, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&ours), 1);
  XSync(d_, False);
  EXPECT_TRUE(ours_in_front(d_));
}

// The user worked in another program and allows the step in Corvella's window: the other program gets the
// keyboard back before the step acts. When Corvella's window was in front from the start, nothing moves.
TEST_F(OwnScreenWindows, AnAnswerInOurWindowGivesTheKeyboardBack) {
  Window ours = window(0, 0, 400, 300, me_);
  Window foreign = window(500, 0, 400, 300, other_);
  for (Window first : {foreign, ours}) {
    focus(first);
    auto turn = std::make_shared<hub::RunningTurn>();
    auto tools = std::make_shared<hub::ToolState>();
    std::mutex lock;
    std::string id;
    turn->news = [&](const json::value& v) {
      std::lock_guard hold(lock);
      if (id.empty()) id = v.at("change").at("id").as_string();
    };
    auto waiting = std::async(std::launch::async, [&] {
      return wait_for_ok(WaitContext{"pane-front", turn, nullptr, tools, stop_counter_now()}, "press return", "it sends");
    });
    ASSERT_TRUE(test::eventually([&] {
      std::lock_guard hold(lock);
      return !id.empty();
    }));
    focus(ours);  // the user answers in Corvella
    {
      std::lock_guard hold(lock);
      tools::answer_card(*tools, id, "yes");
    }
    ASSERT_TRUE(waiting.get());
    EXPECT_EQ(front_window(d_), first);
  }
}

// Under a window manager: its frames are judged by the client windows inside them, the active window is
// its word, and the keyboard is given back by asking it.
TEST_F(OwnScreenWindows, UnderAWindowManager) {
  static const auto openbox = find_program("openbox");
  if (!openbox) GTEST_SKIP() << "openbox is not installed";
  test::Helper manager({openbox->string(), "--sm-disable"}, test::Helper::Output{dir_.path / "wm.out", dir_.path / "wm.err"});
  Atom check = XInternAtom(d_, "_NET_SUPPORTING_WM_CHECK", False);
  ASSERT_TRUE(test::eventually([&] {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d_, DefaultRootWindow(d_), check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after, &data);
    if (data) XFree(data);
    return n == 1;
  })) << test::read_file(dir_.path / "wm.err");
  // The manager is ready once it frames a new window; one mapped before that stays unframed.
  auto framed = [&] {
    Window probe = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(d_, probe);
    XSync(d_, False);
    bool done = test::eventually(
        [&] {
          Window root = 0, parent = 0, *kids = nullptr;
          unsigned n = 0;
          XQueryTree(d_, probe, &root, &parent, &kids, &n);
          if (kids) XFree(kids);
          return parent != root;
        },
        std::chrono::milliseconds(300));
    XDestroyWindow(d_, probe);
    XSync(d_, False);
    return done;
  };
  ASSERT_TRUE(test::eventually(framed, std::chrono::seconds(10)));
  Window ours = window(100, 100, 400, 300, me_);
  Window foreign = window(700, 100, 400, 300, other_);
  Window back = 0;
  int fx = 0, fy = 0;
  XTranslateCoordinates(d_, foreign, DefaultRootWindow(d_), 0, 0, &fx, &fy, &back);
  int ox = 0, oy = 0;
  XTranslateCoordinates(d_, ours, DefaultRootWindow(d_), 0, 0, &ox, &oy, &back);
  EXPECT_TRUE(ours_at(d_, ox + 200, oy + 150)) << "through our frame";
  EXPECT_FALSE(ours_at(d_, fx + 200, fy + 150));

  ASSERT_TRUE(test::eventually([&] { return front_window(d_) == foreign; })) << "the manager made it active";
  EXPECT_FALSE(ours_in_front(d_));
  bring_to_front(d_, ours);
  EXPECT_TRUE(test::eventually([&] { return ours_in_front(d_); }));
  bring_to_front(d_, foreign);
  EXPECT_TRUE(test::eventually([&] { return front_window(d_) == foreign; }));
}

// The toolkit's own windows, a top-level one and a click-through popup over another program's window.
TEST_F(OwnScreenWindows, TheToolkitsWindowsAreOurs) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "GTK cannot open the display";
  Window foreign = window(600, 0, 400, 300, other_);
  GtkWidget* main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(main_window), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(main_window), 300, 200);
  gtk_widget_show_all(main_window);
  GtkWidget* layer = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_move(GTK_WINDOW(layer), 500, 0);
  gtk_window_set_default_size(GTK_WINDOW(layer), 700, 400);
  gtk_widget_show_all(layer);
  cairo_region_t* nothing = cairo_region_create();
  gtk_widget_input_shape_combine_region(layer, nothing);
  cairo_region_destroy(nothing);
  auto viewable = [&](GtkWidget* w) {
    while (gtk_events_pending()) gtk_main_iteration();
    GdkWindow* g = gtk_widget_get_window(w);
    XWindowAttributes a{};
    return g && XGetWindowAttributes(d_, GDK_WINDOW_XID(g), &a) && a.map_state == IsViewable;
  };
  ASSERT_TRUE(test::eventually([&] { return viewable(main_window) && viewable(layer); }));
  XSync(gdk_x11_display_get_xdisplay(gdk_display_get_default()), False);

  EXPECT_TRUE(own_window_at(d_, GDK_WINDOW_XID(gtk_widget_get_window(main_window))));
  EXPECT_TRUE(own_window_at(d_, GDK_WINDOW_XID(gtk_widget_get_window(layer))));
  EXPECT_TRUE(ours_at(d_, 100, 100)) << "the main window";
  EXPECT_FALSE(ours_at(d_, 700, 100)) << "the other program's window under the layer";
  EXPECT_FALSE(ours_at(d_, 550, 350)) << "nothing under the layer";
  gtk_widget_destroy(layer);
  gtk_widget_destroy(main_window);
  while (gtk_events_pending()) gtk_main_iteration();
  (void)foreign;
}
