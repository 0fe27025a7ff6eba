// The step runner over a recording ScreenHands: which calls each line makes in each mode, how picture
// points reach the desktop, and how stops, pauses, asks and failures end a run.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "screen/runner.h"

using namespace corvella;
using namespace corvella::screen;
using Kind = StepOutcome::Kind;

namespace {

// Records every call; a call listed in `fails` answers with its error, `ours` marks own-window points.
class Recorder : public DryHands {
 public:
  // Keyed by the exact call text, such as "key shift down". A failing call is still in calls(), so
  // the expected lists include the one that failed.
  std::map<std::string, std::string> fails;
  std::vector<std::pair<std::int32_t, std::int32_t>> ours;
  bool keyboard_ours = false;
  // Only exact desktop points match; there is no window area around them.
  bool ours_at(std::int32_t x, std::int32_t y) override {
    return std::ranges::find(ours, std::pair{x, y}) != ours.end();
  }
  bool ours_in_front() override { return keyboard_ours; }

 protected:
  Result<> answer(const std::string& call) override {
    if (auto f = fails.find(call); f != fails.end()) return fail(f->second);
    return {};
  }
};

// No picture size is passed, so points are not checked against one. The mapping test needs this
// for "move 2 3" on a picture of 0 by 0.
std::vector<ParsedLine> parse(std::string_view text) { return parse_screen_lines(text, std::nullopt); }

std::string kinds(const RunReport& r) {
  // Indexed by the number of the Kind, so the order must match the enum; a kind added in the
  // middle would shift the names after it.
  static const char* names[] = {"done", "would", "shown", "not done", "refused", "not understood", "failed", "not run"};
  std::string out;
  for (const auto& s : r.results) out += std::string(out.empty() ? "" : ",") + names[static_cast<int>(s.outcome.kind)];
  return out;
}

std::string joined(const std::vector<std::string>& calls) {
  std::string out;
  for (const auto& c : calls) out += (out.empty() ? "" : "; ") + c;
  return out;
}

// The last three fields have defaults, so a row names only what it needs. Fields are filled by
// position, which is why some rows pass an empty {} to reach a later one.
struct Case {
  const char* name;
  ScreenMode mode;
  const char* lines;
  const char* calls;  // the recorder's calls, "; " between
  const char* kinds;
  // Empty when the run got through its lines, even if one of them was not understood in Dry run.
  std::optional<std::string> end;
  std::map<std::string, std::string> fails = {};
  std::vector<std::pair<std::int32_t, std::int32_t>> ours = {};
  bool keyboard_ours = false;
};

}  // namespace

TEST(ScreenRunner, LinesBecomeCalls) {
  const std::string ours_click =
      "one of Corvella's own windows is at that place, and only the user clicks in those. Use another window, or "
      "ask the user to move Corvella away";
  // Scroll amounts become whole notches, and a small one still counts: 30 gives 1, -200 gives -2,
  // 180 gives 2 and 0 stays 0. A drag from 0, 0 to 16, 8 glides in eight equal moves of 2, 1.
  // Whatever went down comes up again: a drag that fails on its way still releases the button, and
  // a press whose second key fails releases only the first. A failed release does not fail its
  // step but is tried again later.
  const Case cases[] = {
      {"empty drive", ScreenMode::Drive, "", "", "", std::nullopt},
      {"dry sends nothing", ScreenMode::DryRun, "click 10 20\nclick 10\ntype \"hi\"\nsay \"a\"", "",
       "would,not understood,would,would", std::nullopt},
      {"guide", ScreenMode::Guide, "click 10\npoint 5 5\nsay \"x\"\nclick 1 1\nmove 2 2", "",
       "not understood,shown,done,not done,not run", "guide"},
      {"drive click", ScreenMode::Drive, "click 10 20 right x2 \"File\"", "move_to 10 20; click right 2", "done", std::nullopt},
      {"double", ScreenMode::Drive, "double 3 4 \"File\"", "move_to 3 4; click left 2", "done", std::nullopt},
      {"scroll notches", ScreenMode::Drive, "scroll 1 1 30 -200\nscroll 1 1 0 180",
       "move_to 1 1; scroll 1 -2; move_to 1 1; scroll 0 2", "done,done", std::nullopt},
      {"drag glides eight moves", ScreenMode::Drive, "drag 0 0 16 8",
       "move_to 0 0; button left down; move_to 2 1; move_to 4 2; move_to 6 3; move_to 8 4; move_to 10 5; "
       "move_to 12 6; move_to 14 7; move_to 16 8; button left up",
       "done", std::nullopt},
      {"drag failing after its press", ScreenMode::Drive, "drag 0 0 16 8\nmove 1 1",
       "move_to 0 0; button left down; move_to 2 1; button left up", "failed,not run", "failed",
       {{"move_to 2 1", "The mouse or keyboard did not respond: gone"}}},
      {"press whose second key fails", ScreenMode::Drive, "press control+shift+a",
       "key control down; key shift down; key control up", "failed", "failed",
       {{"key shift down", "The key shift cannot be pressed here"}}},
      {"release failing inside a press is let go at the end", ScreenMode::Drive, "press control+a",
       "key control down; key a down; key a up; key control up; key control up; key control up", "done", std::nullopt,
       {{"key control up", "stuck"}}},
      {"hold is released at the end", ScreenMode::Drive, "hold shift\nhold mouse left\nclick 5 5 \"File\"",
       "key shift down; button left down; move_to 5 5; click left 1; key shift up; button left up", "done,done,done",
       std::nullopt},
      {"click on our own window", ScreenMode::Drive, "click 7 8 \"File\"\nmove 1 1", "move_to 7 8", "refused,not run", "ours",
       {}, {{7, 8}}},
      {"typing into our own window", ScreenMode::Drive, "type \"x\"", "", "refused", "ours", {}, {}, true},
      {"bad line ends drive", ScreenMode::Drive, "move 1 1\nclick 10\nmove 2 2", "move_to 1 1",
       "done,not understood,not run", "bad"},
      {"open", ScreenMode::Drive, "open \"notes\"", "open notes", "done", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder hands;
    hands.fails = c.fails;
    hands.ours = c.ours;
    hands.keyboard_ours = c.keyboard_ours;
    auto state = std::make_shared<RunState>(0);
    // Picture and monitor are both 100 by 100 at 0, 0, so the points in the rows are the points in
    // the calls. The app list holds the one name that the "open" row uses.
    RunContext ctx{"do it", true, 100, 100, 0, 0, 100, 100, state, c.mode,
                   [] { return std::optional(std::vector<std::string>{"notes"}); }};
    std::vector<std::string> shown;
    // The ask hook says no to everything, so a step that needed the user's consent could not come
    // out as "done" here.
    auto report = run_screen_lines(ctx, parse(c.lines), hands, [](auto&, auto&) { return false; },
                                   [&](const std::string& line, const StepOutcome&) { shown.push_back(line); });
    EXPECT_EQ(joined(hands.calls()), c.calls);
    EXPECT_EQ(kinds(report), c.kinds);
    EXPECT_EQ(report.end, c.end);
    std::size_t reported = 0;
    // The show hook must be called once for each line that got an outcome; lines left as not run
    // are not shown.
    for (const auto& r : report.results) reported += r.outcome.kind != Kind::not_run;
    EXPECT_EQ(shown.size(), reported);
    // Wrapped in a string so that the text is compared, not the pointers.
    if (std::string(c.name) == "click on our own window") {
      EXPECT_EQ(report.results[0].outcome.text, ours_click);
    }
  }
}

TEST(ScreenRunner, PicturePointsMapOntoTheMonitor) {
  struct Map {
    std::uint32_t pw, ph;
    std::int32_t ox, oy;
    std::uint32_t sw, sh;
    const char* line;
    const char* calls;
  };
  // A point is scaled by monitor size over picture size, rounded, and moved by the monitor's
  // corner: 640 * 2560 / 1280 + 1920 = 3200 and 360 * 1440 / 720 + 0 = 720. The corner can be
  // negative, as the last row shows.
  const Map maps[] = {
      {1280, 720, 1920, 0, 2560, 1440, "move 640 360", "move_to 3200 720"},
      {3, 3, 0, 0, 10, 10, "move 1 2", "move_to 3 7"},  // 3.33 and 6.67 rounded
      {0, 0, 0, 0, 5, 5, "move 2 3", "move_to 10 15"},  // a picture size of 0 counts as 1
      {100, 100, -100, -50, 100, 100, "move 0 0", "move_to -100 -50"},
  };
  for (const auto& m : maps) {
    SCOPED_TRACE(m.line);
    Recorder hands;
    auto state = std::make_shared<RunState>(0);
    RunContext ctx{"", true, m.pw, m.ph, m.ox, m.oy, m.sw, m.sh, state, ScreenMode::Drive};
    // Both hooks may be null here: a plain move needs no consent, and nobody watches the outcomes.
    run_screen_lines(ctx, parse(m.line), hands, nullptr, nullptr);
    EXPECT_EQ(joined(hands.calls()), m.calls);
    // The run also keeps the pointer's place in its shared state, in desktop pixels after the
    // mapping, so it has to agree with the hands and not with the picture point.
    EXPECT_EQ(state->pointer_x.load(), hands.pointer()->first);
  }
}

TEST(ScreenRunner, StopsPausesAndAsks) {
  // Returns the calls along with the report, as a copy, because the recorder is gone when the
  // lambda ends.
  auto run = [](RunRef state, std::string_view lines, AskHook ask = nullptr) {
    Recorder hands;
    RunContext ctx{"open the settings", true, 100, 100, 0, 0, 100, 100, state, ScreenMode::Drive};
    auto r = run_screen_lines(ctx, parse(lines), hands, ask, nullptr);
    return std::pair{r, hands.calls()};
  };
  // Set before the first line: nothing runs.
  for (auto [flag, word] : {std::pair{&RunState::touched, "paused"}, {&RunState::stopped, "stopped"},
                            {&RunState::halted, "paused"}}) {
    auto state = std::make_shared<RunState>(0);
    (*state.*flag) = true;
    // A halt is reported with the same word as a touch, "paused"; only `stopped` has a word of its
    // own.
    auto [r, calls] = run(state, "move 1 1\nmove 2 2");
    EXPECT_EQ(kinds(r), "not run,not run");
    EXPECT_EQ(r.end, word);
    EXPECT_TRUE(calls.empty());
  }
  // A long wait stopped from outside ends within a slice.
  {
    auto state = std::make_shared<RunState>(0);
    // The thread holds its own reference to the state, and the jthread joins at the end of the
    // block.
    std::jthread stopper([state] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      state->stopped = true;
    });
    auto start = std::chrono::steady_clock::now();
    auto [r, calls] = run(state, "wait 10000\nmove 1 1");
    auto took = std::chrono::steady_clock::now() - start;
    // The stop comes after about 100 ms, so the bound leaves room for one slice of the wait and a
    // slow machine, yet is far below the 10 seconds asked for.
    EXPECT_LT(took, std::chrono::milliseconds(600));
    // A wait that is cut short counts as not run, just like the lines after it.
    EXPECT_EQ(kinds(r), "not run,not run");
    EXPECT_EQ(r.end, "stopped");
  }
  // An ask: a touch during it is the user's answer, a pause asked during it holds.
  const char* risky = "press return";
  // Both rows answer yes and set `touched` during the ask. Alone, the touch is forgiven and the
  // key is pressed; with `halted` set as well, the yes does not count and the run ends as paused.
  for (auto [halt, want_kinds, want_end] :
       {std::tuple{false, "done", std::optional<std::string>()}, {true, "not run", std::optional<std::string>("paused")}}) {
    auto state = std::make_shared<RunState>(0);
    bool asked = false;
    auto [r, calls] = run(state, risky, [&](const ParsedLine&, const std::string&) {
      asked = true;
      // The flag must already be up while the hook runs, as that is what sets the user's click on
      // the answer apart from a touch that pauses.
      EXPECT_TRUE(state->asking);
      state->touched = true;
      if (halt) state->halted = true;
      return true;
    });
    EXPECT_TRUE(asked);
    EXPECT_EQ(kinds(r), want_kinds);
    EXPECT_EQ(r.end, want_end);
  }
  // An ask answered no.
  {
    auto state = std::make_shared<RunState>(0);
    auto [r, calls] = run(state, std::string(risky) + "\nmove 1 1", [](auto&, auto&) { return false; });
    EXPECT_EQ(kinds(r), "not done,not run");
    // A no from the user ends the run with the word "refused", and the harmless move after it does
    // not run either.
    EXPECT_EQ(r.end, "refused");
    EXPECT_TRUE(calls.empty());
  }
}

TEST(ScreenRunner, PaceSpacesActingSteps) {
  // The argument is the pace: the milliseconds waited after each acting step.
  auto state = std::make_shared<RunState>(60);
  DryHands hands;
  RunContext ctx{"", true, 10, 10, 0, 0, 10, 10, state, ScreenMode::Drive};
  auto start = std::chrono::steady_clock::now();
  auto r = run_screen_lines(ctx, parse("move 1 1\nsay \"hi\"\nmove 2 2"), hands, nullptr, nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  // Two moves, each followed by 30 ms and the 60 ms pace; the say acts not and waits not.
  EXPECT_GE(took, std::chrono::milliseconds(180));
  EXPECT_EQ(kinds(r), "done,done,done");
  // Spoken texts are collected in the report without their quotes.
  EXPECT_EQ(r.says, std::vector<std::string>{"hi"});
}

TEST(ScreenRunner, CanonicalTexts) {
  // step_text writes a parsed step in one fixed spelling: "ctrl" comes back as "control", and a
  // real tab in the input comes back as a backslash and a t, which keeps the step on one line.
  const std::pair<const char*, const char*> lines[] = {
      {"click 1 2 right x2 \"OK\"", "click 1 2 right x2 \"OK\""},
      {"type \"a\tb\"", "type \"a\\tb\""},
      {"press ctrl+c", "press control+c"},
      {"hold mouse middle", "hold mouse middle"},
      {"wait 5", "wait 5"},
  };
  for (auto [in, want] : lines) {
    auto parsed = parse(in);
    ASSERT_EQ(parsed.size(), 1u) << in;
    // Has to be an ASSERT, since the next check dereferences the step; a line that was not
    // understood has an error and no step.
    ASSERT_TRUE(parsed[0].step) << in << ": " << parsed[0].error;
    EXPECT_EQ(step_text(*parsed[0].step), want);
  }
}
