// A screen run: its refusals before anything acts, the report for the model, the guide pictures, and
// drive passes over recording hands with a made-up input reader standing in for the user.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "screen/capture.h"
#include "screen/mod.h"
#include "made_up_input.h"
#include "test_support.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

using namespace corvella;
using namespace corvella::screen;
using corvella::test::MadeUpInput;
using corvella::test::MadeUpReader;
using corvella::test::ScopedEnv;
using Kind = StepOutcome::Kind;

namespace {

// Each pixel says where it is: red and green the low bytes of x and y, blue their high bits.
Picture where_picture(std::uint32_t w, std::uint32_t h) {
  // The first factor is widened to size_t before multiplying, so a large picture's byte count is
  // not cut to 32 bits. Four bytes go to each pixel.
  Picture p{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* px = &p.pixels[(std::size_t{y} * w + x) * 4];
      // Blue holds four bits for each axis, so places up to 4095 can be told apart. Pixel (800,
      // 420) gets red 32, green 164 and blue 3 | (1 << 4) = 19; the crop check in GuidePictures
      // reverses this.
      px[0] = x & 255, px[1] = y & 255, px[2] = static_cast<std::uint8_t>((x >> 8) | ((y >> 8) << 4)), px[3] = 255;
    }
  return p;
}

// Puts a pane in the state a run starts from: screen on, a mode, the Drive approval and a finished
// look. The pane entries outlive a test, so each test uses pane names of its own.
void give_look(const std::string& pane, ScreenMode mode, bool drive_ok, std::uint32_t w = 1280, std::uint32_t h = 720) {
  with_pane_entry(pane, [&](PaneScreen& e) {
    e.on = true;
    e.mode = mode;
    e.drive_ok = drive_ok;
    LastLook look;
    look.picture = where_picture(w, h);
    // The width of 2 is a marker. thumbnail_width gives 2 as long as this look is untouched, while
    // the Drive tests expect 1 once a pass has used it up.
    look.thumbnail = Picture{2, 2, {7, 7, 7, 7}};
    // The view has the picture's own size and starts at 0, 0, so picture points reach the hands
    // unchanged: "click 640 360" is logged as "move_to 640 360".
    look.view = ScreenView{w, h, 0, 0, w, h};
    e.last_look = std::move(look);
  });
}

// Gives 0 both when the pane has a entry without a look and when the callback is not run at all,
// so an expected 1 or 2 also proves that a look exists.
std::uint32_t thumbnail_width(const std::string& pane) {
  std::uint32_t w = 0;
  with_existing_entry(pane, [&](PaneScreen& e) { w = e.last_look ? e.last_look->thumbnail.width : 0; });
  return w;
}

// The 0 is the pace in milliseconds, so no delay is added between acting steps. Every run needs a
// fresh state, because a touched or stopped flag left set would end the next run before its first
// line.
RunRef new_run() { return std::make_shared<RunState>(0); }

// Records every call into a log that outlives the hands; `calls` counts them for a test that watches
// a run still going (the log itself is read only once the run is over).
class LoggedHands : public DryHands {
 public:
  // The run owns its hands through a unique_ptr, so a test cannot ask them anything afterwards.
  // The log and the counter are shared with DrivePass for that reason.
  LoggedHands(std::shared_ptr<std::vector<std::string>> log, std::shared_ptr<std::atomic<std::size_t>> calls)
      : log_(std::move(log)), calls_(std::move(calls)) {}

 protected:
  // The entry is appended before the counter goes up, so a test that sees a count of 2 knows that
  // two calls are in the log. Every call succeeds.
  Result<> answer(const std::string& call) override {
    log_->push_back(call);
    ++*calls_;
    return {};
  }

 private:
  // A plain vector without a lock: reading it while the run's thread may still append would be a
  // data race. Only the counter may be read during a run.
  std::shared_ptr<std::vector<std::string>> log_;
  std::shared_ptr<std::atomic<std::size_t>> calls_;
};

// Bundles what one Drive run shares with its test: what the hands did, how many calls there were,
// and the input the user is pretending to give.
struct DrivePass {
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::atomic<std::size_t>> calls = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<MadeUpInput> input = std::make_shared<MadeUpInput>();
  // The lambdas hold copies of the shared pointers, not `this`, so the hooks stay valid whatever
  // happens to the DrivePass that made them.
  RunHooks hooks() {
    RunHooks h;
    h.hands = [log = log, calls = calls]() -> Result<std::unique_ptr<ScreenHands>> {
      return std::make_unique<LoggedHands>(log, calls);
    };
    // The reader is built inside the run but reads the shared input, which is how a test on
    // another thread can move the mouse or press a key in the middle of a pass.
    h.input = [in = input]() -> Result<std::unique_ptr<InputReader>> { return std::make_unique<MadeUpReader>(in); };
    return h;
  }
};

}  // namespace

TEST(ScreenRun, RefusesBeforeAnythingActs) {
  std::string twelve, thirteen;
  // Twelve lines is the largest batch taken. The same text is refused with one more line and
  // accepted unchanged at the end of this test.
  for (int i = 0; i < 12; ++i) twelve += "move 10 10\n";
  thirteen = twelve + "click 5000 5000\n";  // a rejected line counts too
  struct Case {
    std::string name;
    std::optional<ScreenMode> mode;  // none: the pane has no look
    bool drive_ok;
    std::string lines;
    const char* hidden;
    std::string want;
  };
  const Case cases[] = {
      {"no look", std::nullopt, false, "click 1 1", nullptr,
       "Look at the screen first: there is no screen picture in this chat yet."},
      {"only blanks", ScreenMode::DryRun, false, "\n   \n# a comment\n", nullptr,
       "No command lines were found. Write one command per line, such as: click 410 220 \"Save\""},
      {"thirteen", ScreenMode::DryRun, false, thirteen, nullptr, "That is 13 lines. Send at most 12, then look again."},
      {"drive not allowed", ScreenMode::Drive, false, "click 1 1", nullptr, "Drive is not approved in this chat."},
      {"hidden run", ScreenMode::Drive, true, "click 1 1", "1", "The real screen is off in test runs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This has to be a named variable that lives for the whole pass of the loop: a temporary would
    // be gone before run_screen_task could see the setting.
    ScopedEnv hidden("CORVELLA_HIDDEN", c.hidden);
    // A pane for each case, so the look given to one cannot turn up in another; "no look" depends
    // on its pane having none.
    std::string pane = "refuse-" + c.name;
    if (c.mode) give_look(pane, *c.mode, c.drive_ok);
    auto out = run_screen_task(pane, c.lines, "", new_run(), {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.want);
    if (c.mode) {
      EXPECT_EQ(thumbnail_width(pane), 2u) << "the look stays";
    }
  }
  give_look("twelve", ScreenMode::DryRun, false);
  EXPECT_TRUE(run_screen_task("twelve", twelve, "", new_run(), {}));
}

TEST(ScreenRun, ReportTexts) {
  // A verdict is a kind and a reason. The reason shows up in the report only for ask and refuse,
  // since an allowed step just reads "would run".
  GateVerdict allow{GateKind::allowed, {}}, ask{GateKind::ask, "it sends something"},
      refuse{GateKind::refuse, "it types a password"};
  RunReport all;
  // Each outcome is a kind, a verdict and a text. The `would` rows take their reason from the
  // verdict, the later ones from the text, so filling the wrong slot would lose the words in
  // brackets.
  all.results = {{"click 1 1", {Kind::would, allow, {}}},
                 {"click 2 2 \"Send\"", {Kind::would, ask, {}}},
                 {"type \"hunter2\"", {Kind::would, refuse, {}}},
                 {"press a", {Kind::done, {}, {}}},
                 {"point 3 3", {Kind::shown, {}, {}}},
                 {"click 4 4", {Kind::not_done, {}, "it sends something"}},
                 {"press control+option+delete", {Kind::refused, {}, "it ends the session"}},
                 {"clack", {Kind::not_understood, {}, "Unknown command \"clack\""}},
                 {"open \"Nowhere\"", {Kind::failed, {}, "No app called Nowhere was found"}},
                 {"click 5 5", {Kind::not_run, {}, {}}}};
  all.end = "denied";  // no closing text
  const std::string lines =
      "click 1 1  ->  would run\n"
      "click 2 2 \"Send\"  ->  would ask the user first (it sends something)\n"
      "type \"hunter2\"  ->  would be refused (it types a password)\n"
      "press a  ->  done\n"
      "point 3 3  ->  shown to the user\n"
      "click 4 4  ->  NOT DONE: the user said no (it sends something)\n"
      "press control+option+delete  ->  NOT DONE: refused by Corvella's safety rules (it ends the session)\n"
      "clack  ->  NOT UNDERSTOOD: Unknown command \"clack\"\n"
      "open \"Nowhere\"  ->  FAILED: No app called Nowhere was found\n"
      "click 5 5  ->  not run\n";
  const std::string dry_head =
      "Dry run: nothing was done on the screen. The user sees these lines and what would happen. To really do them, "
      "the user has to switch this chat to Drive.\n";
  const std::string guide_head = "Guide mode: nothing was done on the screen. Points were shown to the user.\n";
  EXPECT_EQ(run_report(all, ScreenMode::DryRun), dry_head + lines);
  // Unset is reported in the words of Dry run, so a chat without a chosen mode is never told that
  // something was done by default.
  EXPECT_EQ(run_report(all, ScreenMode::Unset), dry_head + lines);
  EXPECT_EQ(run_report(all, ScreenMode::Guide), guide_head + lines);
  EXPECT_EQ(run_report(all, ScreenMode::Drive), lines);

  struct Closing {
    std::optional<std::string> end;
    ScreenMode mode;
    std::string text;
  };
  // The closing sentence depends on the end word, and on the mode when there is none: only Drive
  // then asks for a new look. "denied" and "ours" add nothing, and "Paused" shows that the match
  // is case-sensitive.
  const Closing closings[] = {
      {"bad", ScreenMode::Drive,
       "Nothing after the line that was not understood ran. Fix it and send the rest again.\n"},
      {"guide", ScreenMode::Guide,
       "Guide mode never acts: use point X Y \"label\" and say \"...\" to show the user what to do.\n"},
      {"paused", ScreenMode::Drive,
       "The user touched the mouse or keyboard, so Corvella paused. Ask the user before you go on.\n"},
      {"stopped", ScreenMode::Drive,
       "The user pressed Esc twice: everything stopped, and this chat is back to Dry run. Do not try again unless "
       "the user asks.\n"},
      {"refused", ScreenMode::Drive, "Do not try it another way. Say what was left out.\n"},
      {"denied", ScreenMode::Drive, ""},
      {"ours", ScreenMode::Drive, ""},
      {"Paused", ScreenMode::Drive, ""},
      {std::nullopt, ScreenMode::Drive, "Look at the screen again before the next step.\n"},
      {std::nullopt, ScreenMode::DryRun, ""},
      {std::nullopt, ScreenMode::Guide, ""},
  };
  for (const auto& c : closings) {
    RunReport one;
    one.results = {{"press a", {Kind::done, {}, {}}}};
    one.end = c.end;
    std::string head = c.mode == ScreenMode::Guide ? guide_head : c.mode == ScreenMode::DryRun ? dry_head : "";
    EXPECT_EQ(run_report(one, c.mode), head + "press a  ->  done\n" + c.text) << c.end.value_or("none");
  }
}

TEST(ScreenRun, DryRunMovesNothingAndKeepsTheLook) {
  give_look("dry", ScreenMode::DryRun, false);
  auto out = run_screen_task("dry", "click 410 220 \"Save\"", "save the file", new_run(), {});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->report,
            "Dry run: nothing was done on the screen. The user sees these lines and what would happen. To really do "
            "them, the user has to switch this chat to Drive.\nclick 410 220 \"Save\"  ->  would run\n");
  // The outcome carries the word that ended a run early, such as "guide" or "paused"; it is empty
  // when the run got through its lines.
  EXPECT_FALSE(out->outcome);
  EXPECT_TRUE(out->guide_pictures.empty());
  // Nothing on the screen changed, so the look stays usable and the user can follow up without a
  // new one.
  EXPECT_EQ(thumbnail_width("dry"), 2u);
}

TEST(ScreenRun, GuidePictures) {
  struct Case {
    std::uint32_t w, h;
    std::int32_t px, py;
    std::string label;
    int want_w, want_h, from_x, from_y;
  };
  // The crop is 480 by 300, centred on the point and pushed back inside the picture. Point 640,
  // 360 starts at 640 - 240 = 400 and 360 - 150 = 210; point 1275, 715 is held at 1280 - 480 = 800
  // and 720 - 300 = 420. A 400 by 200 picture is smaller than the crop and is kept whole.
  const Case cases[] = {
      {1280, 720, 5, 5, "Menu", 480, 300, 0, 0},
      {1280, 720, 1275, 715, "", 480, 300, 800, 420},
      {1280, 720, 640, 360, "Middle", 480, 300, 400, 210},
      {400, 200, 390, 10, "", 400, 200, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.px) + "," + std::to_string(c.py));
    std::string line = "point " + std::to_string(c.px) + " " + std::to_string(c.py) +
                       (c.label.empty() ? "" : " \"" + c.label + "\"");
    auto pictures = guide_pictures(where_picture(c.w, c.h), parse_screen_lines(line, PictureSize{c.w, c.h}));
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].label, c.label.empty() ? "Here" : c.label);
    int w = 0, h = 0, n = 0;
    auto* png = reinterpret_cast<const stbi_uc*>(pictures[0].png.data());
    // The last argument makes stb return four channels whatever the file holds, which the stride
    // in `at` depends on; n only receives the file's own count.
    stbi_uc* px = stbi_load_from_memory(png, static_cast<int>(pictures[0].png.size()), &w, &h, &n, 4);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, c.want_w);
    EXPECT_EQ(h, c.want_h);
    auto at = [&](int x, int y) {
      const stbi_uc* p = px + (static_cast<std::ptrdiff_t>(y) * w + x) * 4;
      return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    const std::array<int, 4> yellow{250, 204, 21, 255};
    // The crop's corner is (from_x, from_y) of the picture.
    auto corner = at(0, 0);
    // Puts x and y together again from the colours where_picture wrote. This needs an unpainted
    // corner: with the point at 5, 5 the corner lies about 7 pixels from the centre, in the gap
    // between dot and ring.
    EXPECT_EQ(corner[0] | ((corner[2] & 15) << 8), c.from_x);
    EXPECT_EQ(corner[1] | ((corner[2] >> 4) << 8), c.from_y);
    const int cx = c.px - c.from_x, cy = c.py - c.from_y;
    EXPECT_EQ(at(cx, cy), yellow) << "the dot";
    // Near the right edge the sample is held at the last column. For point 1275 that is column
    // 479, with the centre at 475, so the yellow of the dot must end within four pixels.
    EXPECT_NE(at(std::min(cx + 10, w - 1), cy), yellow) << "between the dot and the ring";
    // The ring is sampled 22 pixels to the left, or to the right when that would leave the crop: a
    // centre at 5 is checked at 27.
    EXPECT_EQ(at(cx - 22 >= 0 ? cx - 22 : cx + 22, cy), yellow) << "the ring";
    // The checks after the null test are all EXPECT, which do not return, so the decoded pixels
    // are freed even when one of them fails.
    stbi_image_free(px);
  }
  // Only point steps get one, in line order; a picture of no pixels gives none.
  auto parsed = parse_screen_lines("point 10 10 \"A\"\nclick 20 20\npoint 30 30", PictureSize{100, 100});
  auto two = guide_pictures(where_picture(100, 100), parsed);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].label, "A");
  EXPECT_EQ(two[1].label, "Here");
  EXPECT_TRUE(guide_pictures(Picture{}, parsed).empty());
}

TEST(ScreenRun, GuideRunGivesPicturesOfItsPoints) {
  give_look("guide", ScreenMode::Guide, false);
  auto out = run_screen_task("guide", "point 100 100 \"File\"\nsay \"Open the menu\"\npoint 200 50", "", new_run(), {});
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->guide_pictures.size(), 2u);
  EXPECT_EQ(out->guide_pictures[1].label, "Here");
  EXPECT_FALSE(out->outcome);
  EXPECT_TRUE(out->report.starts_with("Guide mode: nothing was done"));
  // The same pane is used without a new give_look: a guide run leaves the look in place, or this
  // call would be refused for having none.
  auto acting = run_screen_task("guide", "click 1 1", "", new_run(), {});
  ASSERT_TRUE(acting);
  // A click in Guide mode ends the run with the word "guide", but the call itself still succeeds;
  // only refusals before the first line come back as errors.
  EXPECT_EQ(acting->outcome, "guide");
}

TEST(ScreenRun, DrivePassEndsAndCleansUp) {
  give_look("drive", ScreenMode::Drive, true);
  DrivePass pass;
  std::vector<std::size_t> shown;
  RunHooks hooks = pass.hooks();
  // Reads the number of active runs from inside the run, once for each reported line. A count
  // taken after run_screen_task returns could not show that the run had been listed.
  hooks.show = [&](const std::string&, const StepOutcome&) { shown.push_back(active_run_count()); };
  auto out = run_screen_task("drive", "press a\nclick 640 360 \"OK\"", "", new_run(), hooks);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->report,
            "press a  ->  done\nclick 640 360 \"OK\"  ->  done\nLook at the screen again before the next step.\n");
  // A press becomes a key down and a key up, and a click first moves the pointer and then clicks
  // where it stands.
  EXPECT_EQ(*pass.log, (std::vector<std::string>{"key a down", "key a up", "move_to 640 360", "click left 1"}));
  EXPECT_EQ(shown, (std::vector<std::size_t>{1, 1})) << "listed while it drives";
  EXPECT_EQ(active_run_count(), 0u);
  EXPECT_EQ(thumbnail_width("drive"), 1u) << "the next look is new";
  EXPECT_EQ(screen_mode("drive"), ScreenMode::Drive);

  // A watcher that cannot start: nothing acts.
  DrivePass blind;
  RunHooks no_watch = blind.hooks();
  // Only the reader fails; the hands factory still works. The empty log therefore shows that a run
  // which cannot watch for the user makes no call at all.
  no_watch.input = []() -> Result<std::unique_ptr<InputReader>> { return fail("no watching here"); };
  auto refused = run_screen_task("drive", "press a", "", new_run(), no_watch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no watching here");
  EXPECT_TRUE(blind.log->empty());
  // A run that fails to start must not stay in the active list either.
  EXPECT_EQ(active_run_count(), 0u);
}

TEST(ScreenRun, UserMovesAndEscapesDuringADrivePass) {
  using namespace std::chrono_literals;
  // The user's nudge of 7 pixels during the wait pauses the run.
  give_look("touch", ScreenMode::Drive, true);
  DrivePass touch;
  // The run gets its own thread so that the test can play the user meanwhile. The future is
  // declared after `touch`, so on an early return it is destroyed first, and its destructor waits
  // for the run that still uses `touch`.
  auto touched = std::async(std::launch::async,
                            [&] { return run_screen_task("touch", "press a\nwait 3000\nclick 10 10", "", new_run(), touch.hooks()); });
  // "press a" makes two calls, down and up, so a count of 2 means that the run has reached the
  // wait.
  ASSERT_TRUE(test::eventually([&] { return *touch.calls >= 2; }));
  std::this_thread::sleep_for(100ms);
  touch.input->set({{}, 507, 500, false});
  // The wait alone would last 3 seconds, so being ready within 2 shows that the touch cut it
  // short.
  ASSERT_EQ(touched.wait_for(2s), std::future_status::ready);
  auto paused = touched.get();
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ(paused->outcome, "paused");
  EXPECT_TRUE(paused->report.ends_with(
      "wait 3000  ->  not run\nclick 10 10  ->  not run\nThe user touched the mouse or keyboard, so Corvella paused. "
      "Ask the user before you go on.\n"));

  // Esc twice while a key is held stops everything: the key goes up, every Drive chat is back to Dry run.
  give_look("escape", ScreenMode::Drive, true);
  give_look("other drive", ScreenMode::Drive, true);
  DrivePass esc;
  // Taken before the run starts, so that the later comparison can show that this stop raised the
  // counter.
  const std::uint64_t stops = stop_counter_now();
  auto escaped = std::async(std::launch::async, [&] {
    return run_screen_task("escape", "hold shift\nwait 3000\nclick 10 10", "", new_run(), esc.hooks());
  });
  ASSERT_TRUE(test::eventually([&] { return *esc.calls >= 1; }));
  std::this_thread::sleep_for(100ms);
  // Down, up, down: the second press is enough, without a release. The 80 ms between changes give
  // the watcher time to see each one, since a missed release would look like one long press.
  for (bool down : {true, false, true}) {
    // The pointer stays at 500, 500, so only the key changes and the run cannot end as paused by a
    // mouse move.
    esc.input->set({down ? std::vector<std::string>{"escape"} : std::vector<std::string>{}, 500, 500, false});
    std::this_thread::sleep_for(80ms);
  }
  ASSERT_EQ(escaped.wait_for(2s), std::future_status::ready);
  auto stopped = escaped.get();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->outcome, "stopped");
  EXPECT_TRUE(stopped->report.ends_with("this chat is back to Dry run. Do not try again unless the user asks.\n"));
  // The shift held by the first line is let go even though the run was stopped; otherwise it would
  // stay down for the user.
  EXPECT_EQ(esc.log->back(), "key shift up");
  EXPECT_GT(stop_counter_now(), stops);
  EXPECT_EQ(screen_mode("escape"), ScreenMode::DryRun);
  // This chat had no run going, so the stop reaches every chat in Drive and not just the one that
  // was acting.
  EXPECT_EQ(screen_mode("other drive"), ScreenMode::DryRun);
  EXPECT_FALSE(drive_on("other drive"));
  EXPECT_EQ(thumbnail_width("escape"), 1u);
}
