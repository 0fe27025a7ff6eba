#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <thread>

#include "buzz/buzzbar.h"
#include "buzz/windows.h"
#include "core/app_state.h"
#include "core/application.h"
#include "core/runtime.h"
#include "core/shell.h"
#include "page_calls.h"
#include "screen/state.h"
#include "store/settings.h"
#include "test_support.h"
#include "voice/talkback.h"

using namespace corvella;
using namespace corvella::buzz;
using screen::ScreenMode;

namespace {

// A shell that keeps its windows as names and logs what is done to them. Windows listed in `stuck`
// never go; opens of those in `refused` fail.
struct FakeShell : HeadlessShell {
  std::recursive_mutex lock;
  std::map<std::string, WindowFrame, std::less<>> windows;
  std::vector<std::string> log;
  std::set<std::string, std::less<>> stuck, refused;
  std::vector<std::function<void()>> main_hooks;
  std::vector<DesktopRect> boxes;
  std::string boxes_of;  // the window they were set for
  std::optional<DesktopRect> monitor = DesktopRect{0, 0, 1920, 1080};
  double scale = 1;
  bool frame_fails = false;

  void note(std::string line) {
    std::lock_guard hold(lock);
    log.push_back(std::move(line));
  }
  bool makes_windows() const override { return true; }
  std::vector<std::string> window_labels() override {
    std::lock_guard hold(lock);
    std::vector<std::string> out;
    for (auto& [label, _] : windows) out.push_back(label);
    return out;
  }
  void window_op(std::string_view label, WindowOp op) override {
    if (op != WindowOp::Destroy) return;
    std::vector<std::function<void()>> hooks;
    {
      std::lock_guard hold(lock);
      log.push_back("destroy " + std::string(label));
      if (stuck.contains(label) || !windows.contains(label)) return;
      windows.erase(windows.find(label));
      if (label == "main") hooks = main_hooks;
    }
    for (auto& h : hooks) h();
  }
  void open_page_window(const PageWindow& page, std::function<void(Result<>)> done) override {
    {
      std::lock_guard hold(lock);
      log.push_back("open " + page.label + (page.floating && page.floating->takes_focus ? " focusable" : "") +
                    (page.floating && page.floating->shaped ? " shaped" : "") + " " + std::to_string(page.width) +
                    "x" + std::to_string(page.height));
      if (refused.contains(page.label)) {
        windows[page.label] = {};  // half made: the pass must take it down
        return done(fail("no display"));
      }
      windows[page.label] = WindowFrame{scale, -30000, -30000, static_cast<int>(page.width * scale),
                                        static_cast<int>(page.height * scale)};
    }
    done({});
  }
  void show_without_focus(std::string_view label) override { note("show " + std::string(label)); }
  Result<WindowFrame> window_frame(std::string_view label) override {
    std::lock_guard hold(lock);
    auto it = windows.find(label);
    if (frame_fails || it == windows.end()) return fail("the window " + std::string(label) + " is gone");
    return it->second;
  }
  Result<> move_window(std::string_view label, int x, int y) override {
    std::lock_guard hold(lock);
    log.push_back("move " + std::string(label) + " " + std::to_string(x) + " " + std::to_string(y));
    if (auto it = windows.find(label); it != windows.end()) it->second.x = x, it->second.y = y;
    return {};
  }
  Result<> resize_window(std::string_view label, int w, int h) override {
    note("size " + std::string(label) + " " + std::to_string(w) + "x" + std::to_string(h));
    return {};
  }
  Result<> ignore_mouse(std::string_view label) override {
    note("through " + std::string(label));
    return {};
  }
  Result<> set_window_boxes(std::string_view label, std::vector<DesktopRect> b) override {
    std::lock_guard hold(lock);
    boxes_of = label;
    boxes = std::move(b);
    return {};
  }
  std::optional<DesktopRect> monitor_of(std::string_view) override { return monitor; }
  bool when_destroyed(std::string_view label, std::function<void()> f) override {
    std::lock_guard hold(lock);
    if (!windows.contains(label)) return false;
    log.push_back("hook " + std::string(label));
    main_hooks.push_back(std::move(f));
    return true;
  }
  std::vector<std::string> take_log() {
    std::lock_guard hold(lock);
    return std::exchange(log, {});
  }
};

struct WindowRun : test::KeyHome {
  std::shared_ptr<App> app = std::make_shared<App>();
  Runtime runtime{2, 2};
  FakeShell shell;
  AppHandle handle;
  std::vector<std::string> panes_used;
  explicit WindowRun(bool hidden = false) : handle(std::make_shared<Application>(shell, runtime, hidden)) {
    test::make_app_state(*app, data.path);
    app->runtime = &runtime;
    handle->talk_back = std::make_shared<voice::TalkState>();
    handle->registry.put(app);
    reset_bar_for_tests();
    set_bar_app(handle);
  }
  ~WindowRun() {
    wait_for_bar_passes();
    {
      std::lock_guard hold(shell.lock);
      shell.windows.clear();  // the bar's watcher ends with the bar
    }
    wait_for_bar_passes(true);
    for (const auto& p : panes_used) screen::forget_pane_screen(p);
    reset_bar_for_tests();
    runtime.stop();
  }
  void set(const std::string& pane, bool on, ScreenMode mode) {
    panes_used.push_back(pane);
    screen::set_pane_screen(pane, on, mode);
    bar_follow_screen(pane);
    wait_for_bar_passes();
  }
  std::string call(std::string name, std::string args, std::string window = "buzzbar") {
    test::PageCall p(std::move(name), parse_json(args).value(), std::move(window));
    if (!dispatch_command(handle, p.call)) return "not found";
    auto r = p.wait(std::chrono::seconds(10));
    return r ? to_json(*r) : "failed: " + r.error();
  }
  std::vector<HeadlessShell::Sent> sent(std::string_view event) {
    std::vector<HeadlessShell::Sent> out;
    for (auto& s : shell.sent())
      if (s.event == event) out.push_back(std::move(s));
    return out;
  }
};

}  // namespace

// Where the bar stands: its saved fraction, the monitor's place and scale, and a monitor narrower than
// the bar; the bubble layer covers the monitor one pixel short.
TEST(BuzzWindows, Placement) {
  struct Row {
    const char* saved;  // the settings key "buzzbar" as JSON, or nullptr for none
    ScreenRect rect;
    double scale;
    BarPlace want;
  };
  const ScreenRect hd{0, 0, 1920, 1080};
  const Row rows[] = {
      {nullptr, hd, 1, {700, 6, 520}},
      {R"({"x":0})", hd, 1, {0, 6, 520}},
      {R"({"x":1})", hd, 1, {1400, 6, 520}},
      {R"({"x":"abc"})", hd, 1, {700, 6, 520}},
      {R"({"y":0.2})", hd, 1, {700, 6, 520}},
      {R"("left")", hd, 1, {700, 6, 520}},
      {R"({"x":7})", hd, 1, {1400, 6, 520}},
      {R"({"x":-3})", hd, 1, {0, 6, 520}},
      {R"({"x":0.25})", {-1920, 0, 1920, 1080}, 1, {-1700, 6, 520}},
      {R"({"x":1})", {-1920, 0, 1920, 1080}, 1, {-520, 6, 520}},
      {nullptr, hd, 2, {440, 12, 1040}},
      {nullptr, hd, 1.5, {570, 9, 780}},
      {nullptr, {100, 50, 400, 300}, 1, {100, 56, 520}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.saved ? row.saved : "no key");
    std::optional<json::value> saved;
    if (row.saved) saved = parse_json(row.saved).value();
    EXPECT_EQ(bar_place(row.rect, row.scale, saved_bar_fraction(saved)), row.want);
  }
  EXPECT_EQ(saved_bar_fraction(json::value(json::object{{"x", std::nan("")}})), 0.5);
  EXPECT_EQ(saved_bar_fraction(json::value(json::object{{"x", INFINITY}})), 0.5);

  WindowRun run;
  run.shell.monitor = DesktopRect{-1920, 0, 1920, 1080};
  run.set("A", true, ScreenMode::Guide);
  const std::vector<std::string> want = {
      "open buzzbar focusable shaped 520x94", "move buzzbar -1220 6", "show buzzbar",
      "open buzzbubble shaped 400x300", "through buzzbubble", "move buzzbar -1220 6", "move buzzbubble -1920 0",
      "size buzzbubble 1920x1079", "show buzzbubble"};
  EXPECT_EQ(run.shell.take_log(), want);
}

// The bar follows the pointer sideways from where the drag began and stays on the monitor; the end saves
// the centre's fraction with three decimals.
TEST(BuzzWindows, Drag) {
  const ScreenRect hd{0, 0, 1920, 1080};
  EXPECT_EQ(drag_x(700, -5000, 1, hd, 520), 0);
  EXPECT_EQ(drag_x(700, 5000, 1, hd, 520), 1400);
  EXPECT_EQ(drag_x(700, 10.5, 2, hd, 520), 721);
  EXPECT_EQ(drag_x(700, -0.25, 2, hd, 520), 699);  // -0.5 rounds away from zero
  EXPECT_EQ(drag_x(700, std::nan(""), 1, hd, 520), 700);
  EXPECT_EQ(drag_x(700, 1e300, 1, hd, 520), 1400);
  EXPECT_EQ(drag_x(50, 30, 1, {0, 0, 400, 300}, 520), 0);  // wider than the monitor: the left edge
  EXPECT_EQ(drag_fraction(700, 520, hd), 0.5);
  EXPECT_EQ(drag_fraction(0, 520, hd), 0.135);
  EXPECT_EQ(drag_fraction(1234, 521, hd), 0.778);  // 260 + 1234 = 1494 of 1920
  EXPECT_EQ(drag_fraction(-1220, 520, {-1920, 0, 1920, 1080}), 0.5);

  WindowRun run;
  run.set("A", true, ScreenMode::Guide);
  run.shell.take_log();
  // Far left while dragging, then back to the centre where it ends: saved as the middle.
  EXPECT_EQ(run.call("buzzbar_drag", R"({"dx":-9000,"end":false})"), R"({"x":0,"y":6})");
  EXPECT_EQ(run.call("buzzbar_drag", R"({"dx":0,"end":true})"), R"({"x":700,"y":6})");
  EXPECT_EQ(to_json(*setting_value(*run.app->store, "buzzbar")), R"({"x":5E-1})");
  // The next drag starts where the last one ended.
  EXPECT_EQ(run.call("buzzbar_drag", R"({"dx":9000,"end":true})"), R"({"x":1400,"y":6})");
  EXPECT_EQ(run.call("buzzbar_drag", R"({"dx":-100,"end":true})"), R"({"x":1300,"y":6})");
  EXPECT_EQ(to_json(*setting_value(*run.app->store, "buzzbar")), R"({"x":8.13E-1})");
  run.shell.frame_fails = true;
  EXPECT_EQ(run.call("buzzbar_drag", R"({"dx":5,"end":true})"), "failed: the window buzzbar is gone");
  EXPECT_EQ(run.shell.take_log(), (std::vector<std::string>{"move buzzbar 0 6", "move buzzbar 700 6",
                                                              "move buzzbar 1400 6", "move buzzbar 1300 6"}));
}

// The bubble page's boxes: only the bubble window may send them; a list that is not four numbers each
// shapes nothing; boxes without area go, those past the monitor are cut.
TEST(BuzzWindows, BubbleBoxes) {
  json::array many;
  for (int i = 0; i < 200; ++i) many.emplace_back(json::array{i, 2 * i, 10, 5});
  EXPECT_EQ(read_bubble_boxes(many).size(), 200u);
  EXPECT_EQ(read_bubble_boxes(parse_json("[[1.5,2.25,10,3.5],[5,5,-4,10],[5,5,10,0],[-50,-20,100,30],[16000,10,9000,9]]")
                                  .value()
                                  .as_array()),
            (std::vector<DesktopRect>{{1, 2, 11, 4}, {0, 0, 50, 10}, {16000, 10, 384, 9}}));
  for (const char* bad : {R"([[1,2,3]])", R"([[1,2,3,4],"box"])", R"([[1,2,"3",4]])", R"([[1,2,3,4,5]])"})
    EXPECT_TRUE(read_bubble_boxes(parse_json(bad).value().as_array()).empty()) << bad;

  WindowRun run;
  EXPECT_EQ(run.call("bubble_boxes", R"({"boxes":[[1,2,3,4]]})", "main"), "failed: Only the bubble window can do that");
  EXPECT_TRUE(run.shell.boxes.empty());
  // Each Buzz window shapes itself, the bar too.
  EXPECT_EQ(run.call("bubble_boxes", R"({"boxes":[[5,6,7,8]]})", "buzzbar"), "null");
  EXPECT_EQ(run.shell.boxes_of, "buzzbar");
  EXPECT_EQ(run.shell.boxes, (std::vector<DesktopRect>{{5, 6, 7, 8}}));
  EXPECT_EQ(run.call("bubble_boxes", R"({"boxes":[[1,2,3,4]]})", "buzzbubble"), "null");
  EXPECT_EQ(run.shell.boxes_of, "buzzbubble");
  EXPECT_EQ(run.shell.boxes, (std::vector<DesktopRect>{{1, 2, 3, 4}}));
  EXPECT_EQ(run.call("bubble_boxes", R"({"boxes":[[1,2,3,4],[1]]})", "buzzbubble"), "null");
  EXPECT_TRUE(run.shell.boxes.empty());
  EXPECT_EQ(run.call("bubble_boxes", R"({"boxes":"all"})", "buzzbubble").substr(0, 7), "failed:");
}

// Which windows a pass wants, and what it does to get there; then the failures: a window that does not
// open, one that does not go, and the main window's end.
TEST(BuzzWindows, Passes) {
  WindowRun run;
  {
    std::lock_guard hold(run.shell.lock);
    run.shell.windows["main"] = {};
  }
  // Talk-back on and a pane with screen help but no bar pane: the bubble layer alone, for the captions.
  {
    std::lock_guard hold(run.handle->talk_back->lock);
    run.handle->talk_back->settings.talk = true;
  }
  run.set("A", true, ScreenMode::DryRun);
  EXPECT_EQ(run.shell.window_labels(), (std::vector<std::string>{"buzzbubble", "main"}));
  run.set("A", true, ScreenMode::Guide);
  EXPECT_EQ(run.shell.window_labels(), (std::vector<std::string>{"buzzbar", "buzzbubble", "main"}));
  auto bars = run.sent("buzzbar");
  ASSERT_FALSE(bars.empty());
  EXPECT_EQ(bars.back().payload.at("up"), true);
  EXPECT_EQ(bars.back().payload.at("rect"), json::value(json::array{0, 0, 1920, 1080}));
  // A pass that finds everything as wanted changes nothing and still tells the bar.
  run.shell.take_log();
  const auto before = run.sent("buzzbar").size();
  sync_buzz_windows(run.handle);
  EXPECT_TRUE(run.shell.take_log().empty());
  EXPECT_EQ(run.sent("buzzbar").size(), before + 1);
  {
    std::lock_guard hold(run.handle->talk_back->lock);
    run.handle->talk_back->settings.talk = false;
  }
  run.set("A", false, ScreenMode::DryRun);
  EXPECT_EQ(run.shell.window_labels(), std::vector<std::string>{"main"});
  EXPECT_EQ(run.sent("buzzbar").back().payload.at("up"), false);

  // A window that does not open: the error output says so and what was left of it is taken down.
  run.shell.refused = {"buzzbar"};
  testing::internal::CaptureStderr();
  run.set("B", true, ScreenMode::Drive);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Buzz's buzzbar window did not open: no display\n");
  EXPECT_EQ(run.shell.window_labels(), (std::vector<std::string>{"buzzbubble", "main"}));
  run.shell.refused.clear();

  // Two passes started together open each window once.
  run.shell.take_log();
  start_bar_thread();
  start_bar_thread();
  wait_for_bar_passes();
  auto log = run.shell.take_log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "open buzzbar focusable shaped 520x94"), 1);

  // A window that does not go holds the pass about 3 seconds; the pass then goes on.
  run.shell.stuck = {"buzzbar"};
  const auto start = std::chrono::steady_clock::now();
  run.set("B", false, ScreenMode::DryRun);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(6));
  EXPECT_EQ(run.shell.window_labels(), (std::vector<std::string>{"buzzbar", "main"}));  // the bubble went after it
  run.shell.stuck.clear();

  // The main window's end takes the Buzz windows along; the hook went in once.
  run.set("C", true, ScreenMode::Guide);
  run.shell.take_log();
  run.shell.window_op("main", WindowOp::Destroy);
  EXPECT_TRUE(run.shell.window_labels().empty());
  EXPECT_EQ(run.shell.main_hooks.size(), 1u);
}

// A hidden run builds the windows and never shows them.
TEST(BuzzWindows, HiddenRunShowsNothing) {
  WindowRun run(true);
  run.set("A", true, ScreenMode::Guide);
  auto log = run.shell.take_log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("show"); }), 0);
  EXPECT_EQ(std::count(log.begin(), log.end(), "open buzzbar shaped 520x94"), 1);  // never takes the keyboard
  EXPECT_EQ(run.shell.window_labels(), (std::vector<std::string>{"buzzbar", "buzzbubble"}));
}

// What the bar sends goes to the chat unless the screen command took it; without a bar pane nothing runs.
TEST(BuzzWindows, SendTestAndPages) {
  WindowRun run;
  EXPECT_EQ(run.call("buzzbar_send", R"({"text":"scroll down"})"), "failed: Buzz is not running");
  EXPECT_TRUE(run.sent("buzzbar-send").empty());
  run.set("A", true, ScreenMode::Guide);
  {
    HeldBar held;
    held.record.paused = true;
  }
  EXPECT_EQ(run.call("buzzbar_send", R"({"text":"find the login"})"), R"({"matched":false,"sendToChat":true})");
  auto sends = run.sent("buzzbar-send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(to_json(sends[0].payload), R"({"pane":"A","text":"find the login"})");
  EXPECT_FALSE(sends[0].target.has_value());
  {
    HeldBar held;
    EXPECT_EQ(held.record.asked_pane, "A");
    EXPECT_FALSE(held.record.paused);
  }
  EXPECT_EQ(run.call("buzzbar_test", R"({"what":"bubble","pane":"A"})"), "failed: Only in a test run");
  EXPECT_EQ(run.call("buzzbar_refocus", "{}"), "null");

  for (auto [address, own] : std::initializer_list<std::pair<const char*, bool>>{
           {"corvella://localhost/buzzbar.html", true}, {"corvella://localhost/bubble.html?x#y", true},
           {"https://localhost/buzzbar.html", false}, {"corvella://evil.example/", false},
           {"http://example.com/", false}, {"about:blank", false}, {"", false}})
    EXPECT_EQ(own_pages_only(address), own) << address;
}
