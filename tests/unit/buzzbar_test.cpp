#include <gtest/gtest.h>

#include "buzz/buzzbar.h"
#include "core/app_state.h"
#include "core/application.h"
#include "core/runtime.h"
#include "core/shell.h"
#include "far/far.h"
#include "page_calls.h"
#include "screen/state.h"
#include "test_support.h"
#include "voice/talkback.h"

using namespace corvella;
using namespace corvella::buzz;
using screen::ScreenMode;

namespace {

// A run with the bar's events going to a headless shell, the screen switch followed as the set-up does,
// and a fresh record and screen table each time.
struct BarRun : test::KeyHome {
  std::shared_ptr<App> app = std::make_shared<App>();
  Runtime runtime{2, 2};
  HeadlessShell shell;
  AppHandle handle = std::make_shared<Application>(shell, runtime, true);
  std::vector<std::string> panes_used;
  BarRun() {
    test::make_app_state(*app, data.path);
    app->runtime = &runtime;
    handle->talk_back = std::make_shared<voice::TalkState>();
    handle->registry.put(app);
    handle->registry.put(std::make_shared<far::Far>());
    reset_bar_for_tests();
    set_bar_app(handle);
    screen::set_bar_follow([](std::string_view pane) { bar_follow_screen(pane); });
  }
  ~BarRun() {
    screen::set_bar_follow(nullptr);
    for (const auto& p : panes_used) screen::forget_pane_screen(p);
    reset_bar_for_tests();
    runtime.stop();
  }
  void set(const std::string& pane, bool on, ScreenMode mode) {
    panes_used.push_back(pane);
    screen::set_pane_screen(pane, on, mode);
    bar_follow_screen(pane);
  }
  json::object state() {
    HeldBar held;
    return bar_state(held);
  }
  std::string call(std::string name, const std::string& args = "{}") {
    auto r = test::dispatch_call(handle, std::move(name), parse_json(args).value(), std::chrono::seconds(10));
    return r ? to_json(*r) : "failed: " + r.error();
  }
  std::vector<HeadlessShell::Sent> sent(std::string_view event) {
    std::vector<HeadlessShell::Sent> out;
    for (auto& s : shell.sent())
      if (s.event == event) out.push_back(std::move(s));
    return out;
  }
};

std::string pane_of(const json::object& state) {
  const auto& p = state.at("pane");
  return p.is_null() ? "none" : std::string(p.get_string());
}


// The bar pane follows the chats' switches; only its coming and going asks for a window pass; a change
// of pane empties the bubbles; the bar's own microphone goes with the bar. Then the pill's precedence.
TEST(BuzzBar, BarPaneAndPill) {
  BarRun run;
  enum Act { set, ask, mine_on, bubble };
  struct Row {
    Act act;
    const char* pane;
    bool on;
    ScreenMode mode;
    const char* bar;   // the bar pane after it
    bool pass;         // a window pass was asked for
    bool mic;          // the record's mic (and mine) after it
  };
  const Row rows[] = {
      {set, "A", true, ScreenMode::Guide, "A", true, false},
      {set, "B", true, ScreenMode::Drive, "B", false, false},
      {bubble, "", false, {}, "B", false, false},
      {set, "B", true, ScreenMode::DryRun, "A", false, false},  // the bubbles clear (checked below)
      {ask, "A", false, {}, "A", false, false},
      {set, "A", true, ScreenMode::DryRun, "A", false, false},  // the asked pane keeps the bar
      {set, "A", false, ScreenMode::DryRun, "none", true, false},
      {set, "C", true, ScreenMode::Drive, "C", true, false},
      {mine_on, "", false, {}, "C", false, true},
      {set, "D", true, ScreenMode::Guide, "D", false, true},
      {set, "D", false, ScreenMode::DryRun, "C", false, true},  // another chat still drives: listening stays
      {set, "C", false, ScreenMode::DryRun, "none", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.pane) + " to bar " + row.bar);
    const auto passes = bar_passes_wanted();
    switch (row.act) {
      case set: run.set(row.pane, row.on, row.mode); break;
      case ask: {
        HeldBar held;
        held.record.asked_pane = held.record.bar_pane;
        break;
      }
      case mine_on: {
        HeldBar held;
        held.record.mic = held.record.mine = true;
        break;
      }
      case bubble: {
        HeldBar held;
        held.record.bubbles = {Bubble{7, 1, "x", 1, 2, true}};
        held.record.doing = "x";
        break;
      }
    }
    auto s = run.state();
    EXPECT_EQ(pane_of(s), row.bar);
    EXPECT_EQ(bar_passes_wanted() > passes, row.pass);
    EXPECT_EQ(s.at("mic").as_bool(), row.mic);
    EXPECT_EQ(s.at("mine").as_bool(), row.mic);
    if (row.act == set) {
      HeldBar held;
      EXPECT_TRUE(held.record.bubbles.empty());
    }
  }
  EXPECT_EQ(to_json(run.state()),
            R"({"shown":false,"up":false,"pane":null,"mode":null,"mic":false,"mine":false,)"
            R"("pill":{"state":"","text":""},"bubbles":[],"rect":null,"talk":{"talk":false,"captions":false,)"
            R"("voice":"windows","second":false,"speaking":false,"caption":null}})");

  struct Pill {
    bool paused;
    const char* doing;
    bool busy;  // a Buzz run in the bar pane
    bool mic;
    const char* want;
  };
  const Pill pills[] = {
      {true, "Typing", true, true, R"x({"state":"paused","text":"Paused (you moved the mouse)"})x"},
      {false, "Typing", true, true, R"({"state":"doing","text":"Doing: Typing"})"},
      {false, nullptr, true, true, R"({"state":"thinking","text":"Thinking"})"},
      {false, nullptr, false, true, R"({"state":"listening","text":"Listening"})"},
      {false, nullptr, false, false, R"({"state":"","text":""})"},
  };
  run.set("P", true, ScreenMode::Drive);
  for (const auto& p : pills) {
    mark_buzz_run("P", p.busy);
    HeldBar held;
    held.record.paused = p.paused;
    held.record.doing = p.doing ? std::optional<std::string>(p.doing) : std::nullopt;
    held.record.mic = p.mic;
    EXPECT_EQ(to_json(bar_state(held).at("pill")), p.want);
  }
  // The last event carries the bar's state, to the bar window only.
  auto bars = run.sent("buzzbar");
  ASSERT_FALSE(bars.empty());
  EXPECT_EQ(bars.back().target, "buzzbar");
  EXPECT_EQ(bars.back().payload.at("mode"), "Drive");
}

// The bubbles of a screen run's lines: their words, numbers, spots and rings, all at once in Dry run
// and Guide, one at a time in Drive.
TEST(BuzzBar, StepBubbles) {
  const std::string seventy(70, 'a');
  struct Case {
    const char* name;
    std::string lines;
    ScreenMode mode;
    screen::ScreenView view;
    std::string want;  // the bubble list
  };
  const screen::ScreenView half{200, 100, -100, 50, 100, 50};  // picture pixels are half a screen pixel
  const Case cases[] = {
      {"keys", "press ctrl+c\npress cmd+shift+s", ScreenMode::Guide, half,
       R"([{"id":1,"n":1,"text":"Press Ctrl+C","x":50,"y":140,"dot":false},)"
       R"({"id":2,"n":2,"text":"Press Super+Shift+S","x":50,"y":140,"dot":false}])"},
      {"dry words, halves away from zero, a point keeps its label", "click 3 1 'Save'\npoint 5 7 'the box'\nmove 1 1",
       ScreenMode::DryRun, half,
       R"([{"id":1,"n":1,"text":"Would click \"Save\"","x":2,"y":1,"dot":true},)"
       R"({"id":2,"n":2,"text":"the box","x":3,"y":4,"dot":true},)"
       R"({"id":3,"n":3,"text":"Would move the pointer here","x":1,"y":1,"dot":true}])"},
      {"a long typed text, then a step without a point at the last spot", "click 10 20\ntype '" + seventy + "'",
       ScreenMode::Guide, half,
       R"([{"id":1,"n":1,"text":"Click here","x":5,"y":10,"dot":true},)"
       R"({"id":2,"n":2,"text":"Type \")" + std::string(57, 'a') + R"(...\"","x":5,"y":10,"dot":false}])"},
      {"say words take the next label; left-over ones join the last", "say 'Here it is'\npoint 4 4\nclick 2 2 'OK'\nsay 'then done'",
       ScreenMode::Guide, half,
       R"([{"id":1,"n":1,"text":"Here it is","x":2,"y":2,"dot":true},)"
       R"({"id":2,"n":2,"text":"Click \"OK\" then done","x":1,"y":1,"dot":true}])"},
      {"a line that does not parse gives no bubble", "click 5\nwait 10", ScreenMode::Guide, half, "[]"},
      {"a picture 0 wide holds no point; a step without one still shows", "click 0 0\npress tab",
       ScreenMode::Guide, {0, 0, 10, 20, 30, 40}, R"([{"id":1,"n":1,"text":"Press Tab","x":15,"y":140,"dot":false}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BarRun run;
    run.set("p", true, ScreenMode::Guide);
    show_screen_bubbles("p", c.lines, c.mode, c.view);
    HeldBar held;
    EXPECT_EQ(to_json(bubbles_json(held.record.bubbles)), c.want);
    ASSERT_TRUE(held.record.rect);
    EXPECT_EQ(*held.record.rect, (ScreenRect{c.view.screen_left, c.view.screen_top,
                                             static_cast<std::int32_t>(c.view.screen_width),
                                             static_cast<std::int32_t>(c.view.screen_height)}));
  }

  BarRun run;
  run.set("p", true, ScreenMode::Drive);
  // Another chat's run changes neither the monitor nor the bubbles.
  show_screen_bubbles("q", "click 1 1", ScreenMode::Drive, half);
  {
    HeldBar held;
    EXPECT_FALSE(held.record.rect);
  }
  // Drive: one at a time, each finished line moving the bar on; the report and step news keep pace.
  show_screen_bubbles("p", "click 2 2\nwait 5\npress return", ScreenMode::Drive, half);
  {
    HeldBar held;
    EXPECT_EQ(to_json(bubbles_json(held.record.bubbles)), R"([{"id":1,"n":1,"text":"Click here","x":1,"y":1,"dot":true}])");
  }
  auto report = std::make_shared<std::string>();
  std::vector<json::value> news;
  auto outcome = show_step_outcome(report, "p", [&](const json::value& v) { news.push_back(v); }, "s1");
  using K = screen::StepOutcome::Kind;
  const auto before = run.sent("bubbles").size();
  outcome("click 2 2", {K::done});
  {
    // The wait has no words: the bar goes on to the key press, at the click's spot.
    HeldBar held;
    EXPECT_EQ(to_json(bubbles_json(held.record.bubbles)), R"([{"id":2,"n":2,"text":"Press Return","x":1,"y":1,"dot":false}])");
    EXPECT_EQ(held.record.doing, "Press Return");
  }
  EXPECT_EQ(run.sent("bubbles").size(), before + 1);
  outcome("wait 5", {K::failed});
  EXPECT_EQ(run.sent("bubbles").size(), before + 1);  // the bubble on the screen is not sent again
  outcome("press return", {K::not_run});
  EXPECT_EQ(*report, "click 2 2  (done)\nwait 5  (did not work)\npress return  (not run)\n");
  ASSERT_EQ(news.size(), 3u);
  EXPECT_EQ(to_json(news[0]), R"({"step":{"id":"s1","out":"click 2 2  (done)\n"}})");
  EXPECT_EQ(news[2].at("step").at("out").as_string(), *report);
}

// While a step waits for the user's OK the pill says so, above what Buzz is doing or saying, and in Drive
// that step's bubble and words are away until the answer, then come back as the same step.
TEST(BuzzBar, WaitingForTheOk) {
  BarRun run;
  run.set("p", true, ScreenMode::Drive);
  mark_buzz_run("p", true);
  const screen::ScreenView view{100, 100, 0, 0, 100, 100};
  show_screen_bubbles("p", "click 2 2 'Empty area'\npress return", ScreenMode::Drive, view);
  bar_ok_wait("p", true);
  {
    HeldBar held;
    EXPECT_EQ(to_json(bar_state(held).at("pill")), R"({"state":"waiting","text":"Waiting for you"})");
    EXPECT_TRUE(held.record.bubbles.empty());
  }
  EXPECT_EQ(run.sent("bubbles").back().payload.at("list"), json::array{});
  bar_ok_wait("q", false);  // another chat's wait ending changes nothing here
  {
    HeldBar held;
    EXPECT_EQ(bar_state(held).at("pill").at("state"), "waiting");
  }
  bar_ok_wait("p", false);
  HeldBar held;
  EXPECT_EQ(to_json(bar_state(held).at("pill")), R"({"state":"doing","text":"Doing: Click \"Empty area\""})");
  EXPECT_EQ(to_json(bubbles_json(held.record.bubbles)),
            R"([{"id":2,"n":1,"text":"Click \"Empty area\"","x":2,"y":2,"dot":true}])");
}

// The bar's one-at-a-time bubble: the spot follows the last point, without one the middle of the
// monitor, and the pill's words are the first 80 characters, counted as characters.
TEST(BuzzBar, NextBubbleSpotsAndWords) {
  BarRun run;
  const std::string long_text = [] {
    std::string t;
    for (int i = 0; i < 100; ++i) t += "ж";
    return t;
  }();
  struct Row {
    std::optional<ScreenRect> rect;
    std::vector<BarStep> steps;
    const char* want;
  };
  const ScreenRect second{1920, 0, 1920, 1080};
  const Row rows[] = {
      {second, {{"Click here", BarPoint{2000, 300}}, {"Type", std::nullopt}},
       R"([{"id":1,"n":1,"text":"Click here","x":80,"y":300,"dot":true}])"
       R"([{"id":2,"n":2,"text":"Type","x":80,"y":300,"dot":false}])"},
      {std::nullopt, {{"Press Enter", std::nullopt}}, R"([{"id":1,"n":1,"text":"Press Enter","x":800,"y":140,"dot":false}])"},
      {second, {{std::nullopt, BarPoint{1, 1}}, {"Open", std::nullopt}},
       R"([{"id":1,"n":1,"text":"Open","x":960,"y":140,"dot":false}])"},
  };
  for (const auto& row : rows) {
    HeldBar held;
    held.record = new_bar_record();
    held.record.rect = row.rect;
    held.record.steps = row.steps;
    std::string got;
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      held.record.next_step = i;
      const auto before = held.record.last_shown;
      show_next_bubble(held);
      if (held.record.last_shown != before) got += to_json(bubbles_json(held.record.bubbles));
    }
    EXPECT_EQ(got, row.want);
  }
  HeldBar held;
  held.record = new_bar_record();
  held.record.steps = {{long_text, std::nullopt}};
  show_next_bubble(held);
  show_next_bubble(held);  // the step on the screen already is not shown twice
  EXPECT_EQ(held.record.bubble_ids, 1u);
  EXPECT_EQ(held.record.bubbles.at(0).text, long_text);
  EXPECT_EQ(held.record.doing, long_text.substr(0, 160));  // two bytes a character
}

// A run's start empties the bubbles and restarts the numbers; a fade left by an earlier run's end does
// nothing once another run has started or ended.
TEST(BuzzBar, RunsAndTheFade) {
  BarRun run;
  run.set("p", true, ScreenMode::Guide);
  mark_buzz_run("p", true);
  show_screen_bubbles("p", "click 1 1", ScreenMode::Guide, {10, 10, 0, 0, 10, 10});
  mark_buzz_run("p", false);
  std::uint64_t ended = 0;
  {
    HeldBar held;
    ended = held.record.generation;
    EXPECT_EQ(held.record.bubbles.size(), 1u);
  }
  mark_buzz_run("p", true);
  show_screen_bubbles("p", "click 2 2", ScreenMode::Guide, {10, 10, 0, 0, 10, 10});
  clear_bubbles_if(ended);
  {
    HeldBar held;
    ASSERT_EQ(held.record.bubbles.size(), 1u);
    EXPECT_EQ(held.record.bubbles[0].n, 1);  // numbered afresh
    EXPECT_EQ(held.record.bubbles[0].id, 2u);
    EXPECT_TRUE(held.record.busy_panes.contains("p"));
  }
  mark_buzz_run("p", false);
  std::uint64_t now = 0;
  {
    HeldBar held;
    now = held.record.generation;
  }
  clear_bubbles_if(now);
  HeldBar held;
  EXPECT_TRUE(held.record.bubbles.empty());
  auto last = run.sent("bubbles").back();
  EXPECT_EQ(last.target, "buzzbubble");
  EXPECT_EQ(to_json(last.payload), R"({"list":[],"talk":false})");
}

// Every outcome's word.
TEST(BuzzBar, OutcomeWords) {
  using K = screen::StepOutcome::Kind;
  using V = screen::GateKind;
  const std::pair<screen::StepOutcome, const char*> words[] = {
      {{K::done}, "done"},
      {{K::would, {V::allowed, ""}}, "would run"},
      {{K::would, {V::ask, ""}}, "would ask you"},
      {{K::would, {V::refuse, ""}}, "would be refused"},
      {{K::shown}, "shown"},
      {{K::not_done}, "not done"},
      {{K::refused}, "refused by the safety rules"},
      {{K::not_understood}, "not understood"},
      {{K::failed}, "did not work"},
      {{K::not_run}, "not run"},
  };
  for (const auto& [outcome, word] : words) EXPECT_EQ(screen::outcome_word(outcome), word);
}

// Through the command layer: the state as the switches leave it, and the bar's Stop leaving no chat in
// Guide or Drive, with one "buzzbar-screen" naming them, the asked pane last.
TEST(BuzzBar, StateAndStopCommands) {
  BarRun run;
  run.set("A", true, ScreenMode::Guide);
  run.set("B", true, ScreenMode::Drive);
  EXPECT_EQ(pane_of(parse_json(run.call("buzzbar_state"))->as_object()), "B");
  run.set("B", true, ScreenMode::DryRun);
  auto s = parse_json(run.call("buzzbar_state"))->as_object();
  EXPECT_EQ(pane_of(s), "A");
  EXPECT_EQ(s.at("mode"), "Guide");
  run.set("B", true, ScreenMode::Drive);
  run.set("C", true, ScreenMode::Drive);
  run.set("E", true, ScreenMode::DryRun);
  {
    HeldBar held;
    held.record.asked_pane = "E";
  }
  const auto passes = bar_passes_wanted();
  EXPECT_EQ(run.call("buzzbar_stop"), "null");
  for (const char* p : {"A", "B", "C", "E"}) {
    EXPECT_TRUE(screen::screen_on(p)) << p;
    EXPECT_EQ(screen::screen_mode(p), ScreenMode::DryRun) << p;
  }
  EXPECT_EQ(pane_of(parse_json(run.call("buzzbar_state"))->as_object()), "none");
  EXPECT_GT(bar_passes_wanted(), passes);  // the bar window goes
  auto screens = run.sent("buzzbar-screen");
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_FALSE(screens[0].target);
  EXPECT_EQ(to_json(screens[0].payload),
            R"({"panes":[{"pane":"A","settings":{"on":true,"mode":"dry"}},{"pane":"B","settings":{"on":true,"mode":"dry"}},)"
            R"({"pane":"C","settings":{"on":true,"mode":"dry"}},{"pane":"E","settings":{"on":true,"mode":"dry"}}]})");
}

// Before the set-up stores the application, the record changes but nothing is sent.
TEST(BuzzBar, NoEventBeforeTheApplication) {
  BarRun run;
  set_bar_app(nullptr);
  run.set("A", true, ScreenMode::Drive);
  stop_buzz();
  EXPECT_TRUE(run.shell.sent().empty());
  HeldBar held;
  EXPECT_FALSE(held.record.bar_pane);
}

// The bar's microphone: nothing to listen for without a bar pane; with one, turning on fails here for
// want of the user's Whisper and the record then shows it off (the chat's own listening is switched off
// first when it is that which listens); turning off keeps the mark and never fails.
TEST(BuzzBar, TheMicrophoneButton) {
  BarRun run;
  run.handle->registry.put(std::make_shared<voice::Voice>());
  run.handle->registry.put(std::make_shared<listen::Mode>());
  EXPECT_EQ(run.call("buzzbar_mic", R"({"on":true,"mic":null})"), "failed: Buzz is not running");
  run.set("A", true, ScreenMode::Drive);
  const std::string no_whisper = std::string("failed: ") + voice::whisper_missing_text;
  struct Case {
    bool mic, mine, on;
    bool mine_after, mic_after;
    bool sent;  // a new "buzzbar" for the failure or the switch-off
  } cases[] = {
      {false, false, true, false, false, true},
      {true, true, true, false, false, true},
      {true, false, true, false, false, true},
      {true, true, false, false, true, true},
  };
  for (const auto& c : cases) {
    {
      HeldBar held;
      held.record.mic = c.mic;
      held.record.mine = c.mine;
      held.record.paused = true;
    }
    const auto before = run.sent("buzzbar").size();
    EXPECT_EQ(run.call("buzzbar_mic", std::string(R"({"on":)") + (c.on ? "true" : "false") + R"(,"mic":"USB"})"),
              c.on ? no_whisper : "null");
    HeldBar held;
    EXPECT_EQ(held.record.mine, c.mine_after) << c.mic << c.mine << c.on;
    EXPECT_EQ(held.record.mic, c.mic_after) << c.mic << c.mine << c.on;
    EXPECT_EQ(held.record.paused, c.sent ? !c.on : true) << c.mic << c.mine << c.on;
    EXPECT_EQ(run.sent("buzzbar").size() > before, c.sent) << c.mic << c.mine << c.on;
  }
}

}  // namespace

namespace {

// An instant command answers at once: Dry run says what it would do, a Drive step that failed says why,
// and an answer that ran, went to the chat or carries its own error gets no word of the bar's.
TEST(BuzzBar, InstantCommandSigns) {
  auto sign = [](const char* answer) { return instant_sign(json::parse(answer)); };
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"matched":true,"mode":"dry","line":"scroll 960 540 0 120"})", "Would scroll down"},
      {R"({"matched":true,"mode":"dry","line":"scroll 960 540 0 -918"})", "Would scroll up"},
      {R"({"matched":true,"mode":"dry","line":"press control+tab"})", "Would press Ctrl+Tab"},
      {R"({"matched":true,"mode":"drive","line":"open \"calculator\"","ran":false,)"
       R"("report":"open \"calculator\"  ->  FAILED: No app called calculator was found\nLook again.\n"})",
       "No app called calculator was found"},
      {R"({"matched":true,"mode":"drive","line":"scroll 960 540 0 120","ran":true,"report":"x  ->  done\n"})", std::nullopt},
      {R"({"matched":false,"sendToChat":true})", std::nullopt},
      {R"({"matched":true,"error":"No pointer"})", std::nullopt},
  };
  for (const auto& [answer, want] : cases) EXPECT_EQ(sign(answer), want) << answer;
}

}  // namespace
