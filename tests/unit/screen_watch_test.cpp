// The input watcher's judgement of the user's input, poll by poll over made-up snapshots, and the
// classing of pressed keys by name; on a private X server, the reader and drive passes that the user
// (xdotool) pauses or stops.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <list>
#include <thread>

#include "screen/mod.h"
#include "test_support.h"
#include "util/process.h"

#include <X11/Xlib.h>

using namespace corvella;
using namespace corvella::screen;
using Seen = InputWatch::Seen;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using corvella::test::ScopedEnv;

TEST(InputSnapshot, KeysTheRunnerDoesNotHold) {
  struct Case {
    std::vector<std::string> pressed, held;
    bool escape, key;
  };
  const Case cases[] = {
      {{}, {}, false, false},
      {{"escape"}, {}, true, false},  // Esc alone is never a key
      {{"a"}, {}, false, true},
      {{"shift_l"}, {"shift"}, false, false},
      {{"shift_l", "control_l"}, {"shift"}, false, true},  // the user's Ctrl beside the runner's Shift
      {{"shift_r"}, {"rightshift"}, false, false},
      {{"shift_l"}, {"rightshift"}, false, false},  // a held name counts for its class
      {{"control_r"}, {"rightcontrol"}, false, false},
      {{"alt_l"}, {"option"}, false, false},
      {{"alt"}, {"rightoption"}, false, false},  // AltGr, as the reader names it
      {{"meta"}, {"cmd"}, false, false},         // Super
      {{"meta"}, {"shift"}, false, true},
      {{"alt_r"}, {}, false, true},
      {{"shift_l", "escape"}, {}, true, true},
      {{"a", "escape"}, {"shift"}, true, true},
      {{"iso_level3_shift"}, {"option"}, false, true},  // a reader that did not rename AltGr gets it wrong
      {{"shift_l"}, {"rights"}, false, true},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const auto& k : c.pressed) what += k + " ";
    auto s = snapshot_of(RawInput{c.pressed, 3, 4, true}, c.held);
    EXPECT_EQ(s.escape, c.escape) << what;
    EXPECT_EQ(s.key, c.key) << what;
    EXPECT_EQ(s, (InputSnapshot{3, 4, c.escape, c.key, true})) << what;
  }
}

namespace {

InputSnapshot at(std::int32_t x, std::int32_t y) { return {x, y, false, false, false}; }
InputSnapshot with_escape(InputSnapshot s) {
  s.escape = true;
  return s;
}

}  // namespace

TEST(InputWatch, MovesKeysAndButtons) {
  RunState run(0);
  const auto t = Clock::now();
  InputWatch watch(run, at(100, 100));
  EXPECT_EQ(run.pointer_x.load(), 100);

  // The runner moves the pointer while acting: the reference follows, so no touch when it stops.
  run.acting = true;
  EXPECT_EQ(watch.poll(at(400, 300), t), Seen::nothing);
  run.acting = false;
  EXPECT_EQ(run.pointer_x.load(), 400);
  EXPECT_EQ(watch.poll(at(400, 300), t), Seen::nothing);
  EXPECT_EQ(watch.poll(at(405, 295), t), Seen::nothing) << "a nudge of 5";
  EXPECT_FALSE(run.touched);
  EXPECT_EQ(watch.poll(at(407, 300), t), Seen::touch) << "7 away";
  EXPECT_TRUE(run.touched);

  // Resting 20 pixels off without moving between two polls is no touch.
  RunState resting(0);
  InputWatch still(resting, at(420, 300));
  resting.pointer_x = 400;
  EXPECT_EQ(still.poll(at(420, 300), t), Seen::nothing);
  EXPECT_FALSE(resting.touched);

  // A key or button down since before the run counts only once it goes down again.
  RunState held(0);
  InputSnapshot down = at(0, 0);
  down.key = down.button = true;
  InputWatch before(held, down);
  EXPECT_EQ(before.poll(down, t), Seen::nothing);
  EXPECT_EQ(before.poll(at(0, 0), t), Seen::nothing);
  InputSnapshot key = at(0, 0);
  key.key = true;
  EXPECT_EQ(before.poll(key, t), Seen::touch);
  RunState clicked(0);
  InputWatch mouse(clicked, at(0, 0));
  InputSnapshot button = at(0, 0);
  button.button = true;
  EXPECT_EQ(mouse.poll(button, t), Seen::touch);

  // A key the runner tapped between two polls shows at the next one, when it no longer acts: its own.
  RunState tapping(0);
  InputWatch tapped(tapping, at(0, 0));
  tapping.acting = true;
  tapping.done_acting();
  EXPECT_EQ(tapped.poll(key, t), Seen::nothing);
  EXPECT_EQ(tapped.poll(at(0, 0), t), Seen::nothing);
  EXPECT_EQ(tapped.poll(key, t), Seen::touch) << "the user's, once the runner has not acted since";

  // While the OK question waits, the user's answer is no touch and becomes the reference.
  RunState asking(0);
  InputWatch answering(asking, at(0, 0));
  asking.asking = true;
  EXPECT_EQ(answering.poll(button, t), Seen::nothing);
  EXPECT_EQ(answering.poll(at(900, 40), t), Seen::nothing);
  asking.asking = false;
  EXPECT_EQ(answering.poll(at(900, 40), t), Seen::nothing);
  EXPECT_FALSE(asking.touched);
}

TEST(InputWatch, EscapeTwice) {
  struct Case {
    std::string name;
    std::vector<std::chrono::milliseconds> presses;
    bool acting = false, asking = false;
    std::vector<Seen> want;  // at each press
  };
  const Case cases[] = {
      {"0.6 s apart", {0ms, 600ms}, false, false, {Seen::nothing, Seen::stop}},
      {"exactly 1 s", {0ms, 1000ms}, false, false, {Seen::nothing, Seen::stop}},
      {"1.4 s apart, then a third", {0ms, 1400ms, 2300ms}, false, false, {Seen::nothing, Seen::nothing, Seen::stop}},
      {"a pair is used up", {0ms, 300ms, 600ms}, false, false, {Seen::nothing, Seen::stop, Seen::nothing}},
      {"while acting", {0ms, 300ms}, true, false, {Seen::nothing, Seen::nothing}},
      {"while asking", {0ms, 300ms}, false, true, {Seen::nothing, Seen::stop}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunState run(0);
    run.acting = c.acting;
    run.asking = c.asking;
    const auto t0 = Clock::now();
    InputWatch watch(run, at(0, 0));
    const std::uint64_t before = stop_counter_now();
    for (std::size_t i = 0; i < c.presses.size(); ++i) {
      EXPECT_EQ(watch.poll(with_escape(at(0, 0)), t0 + c.presses[i]), c.want[i]) << i;
      // Held down over several polls, it is one press.
      EXPECT_EQ(watch.poll(with_escape(at(0, 0)), t0 + c.presses[i] + 25ms), Seen::nothing);
      EXPECT_EQ(watch.poll(at(0, 0), t0 + c.presses[i] + 50ms), Seen::nothing);
    }
    bool stopped = std::find(c.want.begin(), c.want.end(), Seen::stop) != c.want.end();
    EXPECT_EQ(run.stopped.load(), stopped);
    EXPECT_EQ(stop_counter_now() > before, stopped);
    EXPECT_FALSE(run.touched) << "Esc is no touch";
  }
}

// On a private X server, with xdotool as the user.

namespace {

class UserOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    static const auto xvfb = find_program("Xvfb");
    static const auto xdotool = find_program("xdotool");
    if (!xvfb || !xdotool) GTEST_SKIP() << "Xvfb or xdotool is not installed";
    xdotool_ = xdotool->string();
    server_.emplace(std::vector<std::string>{xvfb->string(), "-screen", "0", "1280x720x24", "-nolisten", "tcp",
                                             "-noreset", "-displayfd", "1"},
                    test::Helper::Output{dir_.path / "display", dir_.path / "log"});
    std::string display = test::x_display_of(*server_, dir_.path / "display");
    ASSERT_FALSE(display.empty()) << test::read_file(dir_.path / "log");
    env_.emplace_back("DISPLAY", display.c_str());
    for (const char* name : {"CORVELLA_HIDDEN", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"}) env_.emplace_back(name, nullptr);
  }
  // xdotool with these words; it is ended when the test ends.
  void user(std::vector<std::string> words) {
    words.insert(words.begin(), xdotool_);
    users_.emplace_back(std::move(words));
  }
  static bool any_key_down() {
    Display* d = XOpenDisplay(nullptr);
    char keys[32] = {};
    XQueryKeymap(d, keys);
    XCloseDisplay(d);
    for (char k : keys)
      if (k) return true;
    return false;
  }
  static void give_look(const std::string& pane) {
    with_pane_entry(pane, [](PaneScreen& e) {
      e.on = true;
      e.mode = ScreenMode::Drive;
      e.drive_ok = true;
      LastLook look;
      look.picture = Picture{1280, 720, std::vector<std::uint8_t>(std::size_t{1280} * 720 * 4)};
      look.thumbnail = Picture{2, 2, {7, 7, 7, 7}};
      look.view = ScreenView{1280, 720, 0, 0, 1280, 720};
      e.last_look = std::move(look);
    });
  }

  test::TempDir dir_;
  std::optional<test::Helper> server_;
  std::list<ScopedEnv> env_;
  std::string xdotool_;
  std::list<test::Helper> users_;
};

}  // namespace

TEST_F(UserOnX, TheReaderNamesWhatIsDown) {
  auto reader = open_input_reader();
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(input_snapshot(**reader, {}), (InputSnapshot{640, 360, false, false, false}));
  user({"mousemove", "10", "20", "keydown", "Super_L", "keydown", "Shift_R", "mousedown", "3"});
  ASSERT_TRUE(test::eventually([&] { return (*reader)->read().button; }));
  auto raw = (*reader)->read();
  for (const char* name : {"meta", "shift_r"})
    EXPECT_NE(std::find(raw.keys.begin(), raw.keys.end(), name), raw.keys.end()) << name;
  EXPECT_EQ(input_snapshot(**reader, {"cmd", "rightshift"}), (InputSnapshot{10, 20, false, false, true}));
  user({"keyup", "Super_L", "keyup", "Shift_R", "mouseup", "3"});
  ASSERT_TRUE(test::eventually([&] { return (*reader)->read().keys.empty() && !(*reader)->read().button; }));
  // A tap between two reads is not missed.
  user({"key", "Escape", "click", "1"});
  std::this_thread::sleep_for(300ms);
  auto tapped = (*reader)->read();
  EXPECT_EQ(tapped.keys, std::vector<std::string>{"escape"});
  EXPECT_TRUE(tapped.button);
  auto after = (*reader)->read();
  EXPECT_TRUE(after.keys.empty());
  EXPECT_FALSE(after.button);
}

// A card's watch ends as the drive pass's starts: readers that open and close on several threads at once,
// the last of one closing as the next takes up the input extension, each still reads.
TEST_F(UserOnX, ReadersOpenAndCloseOnSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> read{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        auto reader = open_input_reader();
        if (reader && input_snapshot(**reader, {}).x == 640) ++read;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(read.load(), 240);
}

TEST_F(UserOnX, TheUserPausesOrStopsADrivePass) {
  // A nudge during the wait pauses the pass.
  give_look("x-touch");
  auto run = std::make_shared<RunState>(0);
  auto touched = std::async(std::launch::async, [&] {
    return run_screen_task("x-touch", "press a\nwait 3000\nclick 100 100 \"OK\"", "", run, {});
  });
  ASSERT_TRUE(test::eventually([] { return active_run_count() == 1; }));
  std::this_thread::sleep_for(300ms);
  user({"mousemove_relative", "7", "0"});
  ASSERT_EQ(touched.wait_for(3s), std::future_status::ready);
  auto paused = touched.get();
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ(paused->outcome, "paused");
  EXPECT_TRUE(paused->report.ends_with(
      "click 100 100 \"OK\"  ->  not run\nThe user touched the mouse or keyboard, so Corvella paused. Ask the user before "
      "you go on.\n"));
  EXPECT_EQ(screen_mode("x-touch"), ScreenMode::Drive);

  // Esc twice stops everything, and the key the pass held goes up.
  give_look("x-escape");
  auto escaped = std::async(std::launch::async, [&] {
    return run_screen_task("x-escape", "hold shift\nwait 3000\nclick 100 100 \"OK\"", "", std::make_shared<RunState>(0), {});
  });
  ASSERT_TRUE(test::eventually([] { return active_run_count() == 1; }));
  std::this_thread::sleep_for(300ms);
  // The pass holds shift before its wait; on a loaded machine that can take longer.
  EXPECT_TRUE(test::eventually([] { return any_key_down(); }));
  user({"key", "Escape", "sleep", "0.6", "key", "Escape"});
  ASSERT_EQ(escaped.wait_for(4s), std::future_status::ready);
  auto stopped = escaped.get();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->outcome, "stopped") << stopped->report;
  EXPECT_TRUE(stopped->report.ends_with("Do not try again unless the user asks.\n"));
  EXPECT_EQ(screen_mode("x-escape"), ScreenMode::DryRun);
  EXPECT_EQ(screen_mode("x-touch"), ScreenMode::DryRun);
  // Shift goes up with the stop; the second Escape goes up as the user lets go of it.
  EXPECT_TRUE(test::eventually([] { return !any_key_down(); }));
  with_existing_entry("x-escape", [](PaneScreen& e) { EXPECT_EQ(e.last_look->thumbnail.width, 1u); });
  EXPECT_EQ(active_run_count(), 0u);
  // The watchers end at their next poll; the server must outlive them.
  std::this_thread::sleep_for(100ms);
}
