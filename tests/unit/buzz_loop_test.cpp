// The Buzz loop: the message each step sends, what an answer and a run's result mean, the look with its
// cut-out on made-up pictures, and whole runs against a scripted model step and a made-up screen in
// Dry run and Guide (no X server: nothing there acts on a screen).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "buzz/buzz.h"
#include "buzz/look.h"
#include "buzz/loop.h"
#include "buzz/model_step.h"
#include "core/app_state.h"
#include "screen/image.h"
#include "screen/state.h"
#include "tools/pane_tools.h"
#include "test_support.h"

using namespace corvella;
using namespace corvella::buzz;
using namespace std::chrono_literals;
using screen::ScreenMode;

namespace {

// The cases hold a pointer to their list of steps, so the empty list needs a name and must outlive
// them.
const std::vector<std::string> no_steps;

// The additions after the task, by name.
const std::string dry =
    "\nDry run: nothing really happens, so the screen stays the same. Give the next line as if the ones before it "
    "worked.";
// Goes in when the chat speaks in Dry run. The wording asks for what would be done, as nothing is.
const std::string dry_say =
    "\nAfter the command add a second line: say \"...\", one short plain sentence, at most 15 words, with what you "
    "would do, like \"I would open Settings\", or what you found. No second line after done.";
// Guide gets this with or without speech. It already asks for a say line, so a spoken Guide run
// has no extra wording for one.
const std::string guide =
    "\nGuide mode: you may not act. Reply with two lines: point X Y \"what it is\" and say \"what to do there\".";
// The same request for Drive, in the present tense. Drive without speech adds nothing after the
// task.
const std::string drive_say =
    "\nAfter the command add a second line: say \"...\", one short plain sentence in the first person, at most 15 "
    "words, with what you are doing, like \"Opening Settings\", or what you found, like \"The file is 3 GB\". No "
    "second line after done.";
// Follows the mode's own additions in all three modes whenever the chat speaks.
const std::string spoken =
    "\nYour words are spoken to the user: plain words, done at most 40 words, and never a password, key or code. "
    "When only the user can go on, such as a sign-in, reply done \"I need you to ...\".";

// The order of the parts is fixed: the task, the mode's text, the speech texts, the earlier chat,
// the steps so far, and last a sentence on the picture. An empty earlier chat or an empty list of
// steps leaves out its heading too.
TEST(BuzzStepMessage, ModeTalkHistoryAndLook) {
  // The steps are already numbered and carry their notes, and the message takes them over line by
  // line.
  const std::vector<std::string> two{"1. click 1 2", "2. type \"x\"  (did not work)"};
  struct Case {
    StepMessage message;
    std::string expected;
  } cases[] = {
      {{true, "open mail", ScreenMode::DryRun, false, "", &no_steps, false, std::nullopt},
       "NEW TASK, forget any earlier screen. Task: open mail" + dry},
      {{false, "open mail", ScreenMode::DryRun, true, "", &no_steps, false, std::nullopt},
       "Task: open mail" + dry + dry_say + spoken},
      {{false, "t", ScreenMode::Guide, false, "", &no_steps, false, std::nullopt}, "Task: t" + guide},
      {{false, "t", ScreenMode::Guide, true, "", &no_steps, false, std::nullopt}, "Task: t" + guide + spoken},
      {{false, "t", ScreenMode::Drive, false, "", &no_steps, false, std::nullopt}, "Task: t"},
      {{false, "t", ScreenMode::Drive, true, "", &no_steps, false, std::nullopt}, "Task: t" + drive_say + spoken},
      {{false, "t", ScreenMode::Drive, false, "User: hi\nYou: hello", &two, true, std::nullopt},
       "Task: t\nEarlier in this chat:\nUser: hi\nYou: hello\nDone so far:\n1. click 1 2\n2. type \"x\"  (did not "
       "work)\nThe screen looks the same as before."},
      {{false, "t", ScreenMode::Drive, false, "", &two, false, std::pair<std::uint32_t, std::uint32_t>{180, 80}},
       "Task: t\nDone so far:\n1. click 1 2\n2. type \"x\"  (did not work)\nOnly the part that changed is shown: its "
       "top left corner is at X 180 Y 80 of the full picture. X Y in your command are for the full picture."},
  };
  // Whole texts are compared, so a changed word, blank or line feed in the prompt shows up here.
  for (const auto& c : cases) EXPECT_EQ(step_message(c.message), c.expected);
}

// An answer either gives lines to run or ends the run. Without a command its words become the
// closing text and finished stays false, while done sets finished. The dry-run sentence is added
// to the spoken words alone, and just when steps came before: with two steps a bare done speaks
// it, with none the words stay as they are.
TEST(BuzzAnswer, WhatAWholeAnswerMeans) {
  std::string wide;  // 1501 two-byte characters: the cut counts characters
  // That makes 3002 bytes. The expected text is the first 3000, which are 1500 whole characters; a
  // cut at 1500 bytes would keep half as many.
  for (int i = 0; i < 1501; ++i) wide += "\xC3\xA9";
  // Eight points are one answer too long for Guide, so p6 and p7 are dropped and the first six
  // stay in their order.
  std::string eight_guide;
  for (int i = 0; i < 8; ++i) eight_guide += "point " + std::to_string(10 * i) + " 5 \"p" + std::to_string(i) + "\"\n";
  struct Case {
    const char* name;
    std::string answer;
    ScreenMode mode;
    std::size_t steps_before;
    std::optional<std::string> lines;  // none: the run ends
    std::string text, spoken;
    bool finished;
  } cases[] = {
      {"prose", "  I cannot see a mail app here.\n", ScreenMode::Drive, 0, std::nullopt,
       "I cannot see a mail app here.", "I cannot see a mail app here.", false},
      {"long prose", wide, ScreenMode::Drive, 0, std::nullopt, wide.substr(0, 3000), wide.substr(0, 3000), false},
      {"empty", " \n\t", ScreenMode::DryRun, 0, std::nullopt, "Buzz's model did not answer with a step.",
       "Buzz's model did not answer with a step.", false},
      {"done with words in Drive", "done \"The mail is open\"", ScreenMode::Drive, 0, std::nullopt,
       "The mail is open", "The mail is open", true},
      {"empty done after two dry steps", "done", ScreenMode::DryRun, 2, std::nullopt, "",
       "Done. This was a dry run, so nothing was done.", true},
      {"done without a closing mark", "done \"I opened it\"", ScreenMode::DryRun, 2, std::nullopt, "I opened it",
       "I opened it. This was a dry run, so nothing was done.", true},
      {"done in Dry run before any step", "done \"Nothing to do\"", ScreenMode::DryRun, 0, std::nullopt,
       "Nothing to do", "Nothing to do", true},
      {"the click, not its say line", "Sure.\nclick 10 20 \"Inbox\"\nsay \"Opening the inbox\"", ScreenMode::Drive,
       0, "click 10 20 \"Inbox\"", "", "", false},
      {"Guide's point and say", "point 10 20 \"Inbox\"\nsay \"Click here\"", ScreenMode::Guide, 0,
       "point 10 20 \"Inbox\"\nsay \"Click here\"", "", "", false},
      {"eight Guide lines run six", eight_guide, ScreenMode::Guide, 0,
       "point 0 5 \"p0\"\npoint 10 5 \"p1\"\npoint 20 5 \"p2\"\npoint 30 5 \"p3\"\npoint 40 5 \"p4\"\npoint 50 5 \"p5\"",
       "", "", false},
  };
  for (const auto& c : cases) {
    BuzzOutcome out;
    // What the steps say does not matter here. Their number decides whether the dry-run sentence
    // is spoken.
    out.steps.assign(c.steps_before, "1. click 1 1");
    auto lines = read_answer(c.answer, c.mode, out);
    // This has to stop the test on a mismatch, because both sides are opened right after it.
    ASSERT_EQ(lines.has_value(), c.lines.has_value()) << c.name;
    if (lines) {
      EXPECT_EQ(lines->lines, *c.lines) << c.name;
      // When there are lines to run, the outcome is not yet filled in and there is nothing more to
      // compare.
      continue;
    }
    EXPECT_EQ(out.text, c.text) << c.name;
    EXPECT_EQ(out.spoken, c.spoken) << c.name;
    EXPECT_EQ(out.finished, c.finished) << c.name;
  }
}

// The word a run comes back with decides between ending and taking another step. Paused, denied,
// not allowed, stopped and refused end it with a fixed sentence; failed, bad and unknown words go
// on, so that the model can try something else. Guide ends after one step that was shown.
TEST(BuzzRunResult, OutcomeWordsNotesAndGuidesEnding) {
  // Each line of a report is the command, an arrow and what became of it. For a failed step the
  // words after the first arrow become its note, here "did not work: no window".
  const std::string report = "click 1 2  ->  did not work: no window\ntype \"a\"  ->  not run";
  struct Case {
    const char* name;
    screen::ScreenDoResult run;
    bool cancelled;
    ScreenMode mode;
    std::string line;
    std::optional<BuzzResult> end;  // none: the next step
    std::string entry;
  } cases[] = {
      {"paused", screen::ScreenDone{"r", "paused"}, false, ScreenMode::Drive, "click 1 2",
       BuzzOutcome{"You used the mouse or keyboard, so Buzz paused. Tell it when it may go on.",
                   "You used the mouse or keyboard, so I paused. Tell me when I may go on.", {}, {}, false},
       "3. click 1 2"},
      {"denied", screen::ScreenDone{"r", "denied"}, false, ScreenMode::Drive, "click 1 2",
       BuzzOutcome{"Corvella's safety rules do not allow that step, so Buzz stopped.",
                   "The safety rules do not allow that step, so I stopped.", {}, {}, false},
       "3. click 1 2"},
      {"not allowed", screen::ScreenDone{"r", "not allowed"}, false, ScreenMode::Drive, "click 1 2",
       BuzzOutcome{"You did not allow Buzz to use your mouse and keyboard. Nothing was done.", "Okay. I did nothing.",
                   {}, {}, false},
       "3. click 1 2"},
      {"stopped", screen::ScreenDone{"r", "stopped"}, false, ScreenMode::Drive, "click 1 2",
       BuzzOutcome{"You stopped Buzz. This chat is back to Dry run.", "", {}, {}, false}, "3. click 1 2"},
      {"refused", screen::ScreenDone{"r", "refused"}, false, ScreenMode::Drive, "click 1 2",
       BuzzOutcome{"You said no, so Buzz stopped there.", "Okay, I stopped there.", {}, {}, false}, "3. click 1 2"},
      {"failed goes on with its note", screen::ScreenDone{report, "failed"}, false, ScreenMode::Drive, "click 1 2",
       std::nullopt, "3. click 1 2  (did not work: no window)"},
      {"a note word without an arrow", screen::ScreenDone{"no arrow here", "bad"}, false, ScreenMode::Drive,
       "click 1 2", std::nullopt, "3. click 1 2"},
      {"an unknown word goes on without a note", screen::ScreenDone{report, "other"}, false, ScreenMode::Drive,
       "click 1 2", std::nullopt, "3. click 1 2"},
      {"no word in Dry run goes on", screen::ScreenDone{report, std::nullopt}, false, ScreenMode::DryRun,
       "click 1 2", std::nullopt, "3. click 1 2"},
      {"Guide ends after one shown step", screen::ScreenDone{"r", std::nullopt}, false, ScreenMode::Guide,
       "point 1 2 \"Inbox\"\nsay \"Click it!\"\nsay \"  \"\npoint 3 4 \"Send:\"",
       BuzzOutcome{"Inbox. Click it! Send:", "Inbox. Click it! Send:", {}, {}, true},
       "3. point 1 2 \"Inbox\"\nsay \"Click it!\"\nsay \"  \"\npoint 3 4 \"Send:\""},
      {"the run's failure", fail("The screen tool stopped"), false, ScreenMode::Drive, "click 1 2",
       BuzzFailure{"The screen tool stopped", true}, ""},
      {"a stop after the run", screen::ScreenDone{"r", std::nullopt}, true, ScreenMode::Drive, "click 1 2",
       BuzzFailure{"Stopped", true}, ""},
  };
  for (const auto& c : cases) {
    BuzzOutcome out;
    // The 2 counts the steps already taken, so the new entry is numbered 3.
    auto end = read_run_result(c.run, c.cancelled, 2, c.line, c.mode, out);
    ASSERT_EQ(end.has_value(), c.end.has_value()) << c.name;
    // A run that failed, or was stopped from outside, leaves no step entry behind.
    if (c.entry.empty()) {
      EXPECT_TRUE(out.steps.empty()) << c.name;
    } else {
      // An ending with an outcome takes the steps along in its result. If the run goes on, or ends
      // in a failure, they are still to be found in out.
      const auto& steps = end && std::holds_alternative<BuzzOutcome>(*end) ? std::get<BuzzOutcome>(*end).steps : out.steps;
      EXPECT_EQ(steps, std::vector<std::string>{c.entry}) << c.name;
    }
    if (!end) continue;
    if (const auto* failure = std::get_if<BuzzFailure>(&*c.end)) {
      ASSERT_TRUE(std::holds_alternative<BuzzFailure>(*end)) << c.name;
      EXPECT_EQ(std::get<BuzzFailure>(*end).message, failure->message) << c.name;
      // The screen run was already under way, so these failures count as coming after the start.
      EXPECT_TRUE(std::get<BuzzFailure>(*end).started) << c.name;
      continue;
    }
    const auto& want = std::get<BuzzOutcome>(*c.end);
    ASSERT_TRUE(std::holds_alternative<BuzzOutcome>(*end)) << c.name;
    const auto& got = std::get<BuzzOutcome>(*end);
    // Guide's words are the quoted texts in a row. A full stop is added where a text has no
    // closing mark, so "Inbox" becomes "Inbox." while "Click it!" and "Send:" stay, and the blank
    // say line is left out.
    EXPECT_EQ(got.text, want.text) << c.name;
    EXPECT_EQ(got.spoken, want.spoken) << c.name;
    EXPECT_EQ(got.finished, want.finished) << c.name;
    // An ending keeps the report of the step that led to it. The cases do not list it themselves,
    // so it is taken from the run.
    EXPECT_EQ(got.reports, std::vector<std::string>{c.run.value().report}) << c.name;
  }
}

// A grey thumbnail, all `base`, with the given pixels set to `value`.
screen::Picture thumb(std::uint8_t base, std::initializer_list<std::pair<int, int>> changed = {}, std::uint8_t value = 255) {
  // A thumbnail has one byte for each pixel, row after row.
  screen::Picture p{screen::thumb_width, screen::thumb_height,
                    std::vector<std::uint8_t>(std::size_t{screen::thumb_width} * screen::thumb_height, base)};
  // Row 5, column 10 is byte 5 * 64 + 10 = 330.
  for (auto [x, y] : changed) p.pixels[static_cast<std::size_t>(y) * screen::thumb_width + x] = value;
  return p;
}

// The box around the changed thumbnail pixels is widened by one cell on each side and scaled to
// the full picture. No box comes back when nothing changed enough or when the box is too large to
// be worth cutting out.
TEST(BuzzLook, TheChangedPartWithItsMargin) {
  const screen::Picture before = thumb(0);
  // At 1280 x 720 a cell is 20 x 20 pixels. Columns 10 and 11 with the margin are 9 to 12, so the
  // left edge is 180 and the width 80; row 5 with the margin is 4 to 6, so the top is 80 and the
  // height 60.
  EXPECT_EQ(changed_part(before, thumb(0, {{10, 5}, {11, 5}}), 1280, 720), (CutOut{180, 80, 80, 60}));
  // At the corner the margin stops at the edge; a picture whose cells are not whole pixels rounds out.
  EXPECT_EQ(changed_part(before, thumb(0, {{0, 0}}), 1280, 720), (CutOut{0, 0, 40, 40}));
  // A cell is 1000 / 64 = 15.625 pixels wide here. The margin starts at column 62, at 968.75,
  // which rounds down to 968, and the far edge stops at the picture's 1000, leaving 32. Rounding
  // the start up instead would cut off part of the cell.
  EXPECT_EQ(changed_part(before, thumb(0, {{63, 35}}), 1000, 500), (CutOut{968, 472, 32, 28}));
  // Two thirds of the screen changed: more than 40 %, so the whole picture goes.
  std::initializer_list<std::pair<int, int>> corners = {{0, 0}, {42, 23}};
  // Two changed pixels are enough, because the size of the box counts and not the number of pixels
  // in it: 43 of 64 columns by 24 of 36 rows are about 45 % of the screen, even before the margin.
  EXPECT_EQ(changed_part(before, thumb(0, corners), 1280, 720), std::nullopt);
  // Only a small mean difference: no pixel differs by 25, so there is no box.
  EXPECT_EQ(changed_part(before, thumb(2), 1280, 720), std::nullopt);
}

// A made-up capture: a w x h grey screen with a white rectangle where given.
screen::ScreenShot shot(std::uint32_t w, std::uint32_t h, std::optional<CutOut> white = std::nullopt) {
  // Four bytes for each pixel, all set to 90 at first. The geometry after the picture says that it
  // shows a screen of the same size, starting at 0, 0.
  screen::ScreenShot s{{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 90)}, 0, 0, w, h};
  // The fourth byte is the alpha value, so the picture is made fully opaque.
  for (std::size_t i = 3; i < s.picture.pixels.size(); i += 4) s.picture.pixels[i] = 255;
  if (white)
    for (std::uint32_t y = white->y; y < white->y + white->height; ++y)
      for (std::uint32_t x = white->x; x < white->x + white->width; ++x)
        for (int c = 0; c < 3; ++c) s.picture.pixels[(std::size_t{y} * w + x) * 4 + c] = 255;
  return s;
}

// The looks build on each other: each one is compared with the picture the look before it left
// behind, so their order cannot be changed.
TEST(BuzzLook, WholeUnchangedCutOutAndThePanesLastLook) {
  const std::string pane = "look-pane";
  // The last look is kept by pane name outside the test, so anything left under this name is
  // cleared first.
  forget_buzz_look(pane);
  screen::forget_pane_screen(pane);
  auto first = buzz_look_of_shot(pane, shot(1280, 720), false);
  ASSERT_EQ(first.kind, BuzzLook::Kind::picture) << first.failure;
  // No position means that the whole picture was sent. There was nothing to compare the first one
  // with.
  EXPECT_FALSE(first.at);
  EXPECT_FALSE(screen::last_picture_geometry(pane)) << "a pane without a screen entry gets none";

  screen::set_pane_screen(pane, true, ScreenMode::DryRun);
  // The first look came before the pane had a screen entry, yet it is remembered. The picture to
  // compare with is therefore kept apart from that entry.
  EXPECT_EQ(buzz_look_of_shot(pane, shot(1280, 720), false).kind, BuzzLook::Kind::unchanged);
  EXPECT_FALSE(screen::last_picture_geometry(pane)) << "an unchanged look stores nothing";
  EXPECT_EQ(buzz_look_of_shot(pane, shot(1280, 720), true).at, std::nullopt) << "whole asks for the whole";

  // A small window changes: only it is sent, and the whole picture is kept as the pane's last look.
  auto part = buzz_look_of_shot(pane, shot(1280, 720, CutOut{600, 300, 40, 40}), false);
  ASSERT_EQ(part.kind, BuzzLook::Kind::picture);
  // The position is opened below, so a missing one has to end the test here.
  ASSERT_TRUE(part.at);
  // The cut-out starts on a cell, 20 pixels wide at this size, and the margin puts its corner to
  // the left of and above the window that changed.
  EXPECT_EQ(part.at->first % 20, 0u);
  EXPECT_LT(part.at->first, 600u);
  EXPECT_LT(part.at->second, 300u);
  // Coordinates in a command are for the full picture. The pane therefore keeps the full size and
  // view, while the flag records that the model was shown just a part.
  screen::with_existing_entry(pane, [](screen::PaneScreen& e) {
    ASSERT_TRUE(e.last_look);
    EXPECT_FALSE(e.last_look->whole_picture);
    EXPECT_EQ(e.last_look->picture.width, 1280u);
    EXPECT_EQ(e.last_look->view, (screen::ScreenView{1280, 720, 0, 0, 1280, 720}));
  });
  // A screen of another size is never compared with the last one; a big change sends it whole.
  EXPECT_EQ(buzz_look_of_shot(pane, shot(1000, 500), false).at, std::nullopt);
  // The look before this one was 1000 x 500, so going back to the first size is again a change of
  // size and sends the whole picture.
  EXPECT_EQ(buzz_look_of_shot(pane, shot(1280, 720), false).at, std::nullopt);
  // The white area is 900 * 500 of 1280 * 720 pixels, about 49 %, which is over the limit for a
  // cut-out.
  EXPECT_EQ(buzz_look_of_shot(pane, shot(1280, 720, CutOut{0, 0, 900, 500}), false).at, std::nullopt);
  // A failed capture comes back as a failure with its own words and not as an unchanged screen.
  EXPECT_EQ(buzz_look_of_shot(pane, fail("The real screen is off in test runs"), false).failure,
            "The real screen is off in test runs");
  screen::forget_pane_screen(pane);
  forget_buzz_look(pane);
}

// In Drive a step's progress words wait for the OK both before Drive is allowed and for a step that asks.
TEST(BuzzStepText, StepsThatWaitForTheOk) {
  const std::string pane = "waits-for-ok";
  // Turning Drive on is not yet the user's permission. Until allow_drive has been called even a
  // harmless click waits.
  screen::set_pane_screen(pane, true, ScreenMode::Drive);
  EXPECT_TRUE(step_waits_for_ok(pane, "Tidy up", "click 5 5 \"Empty area\""));
  screen::allow_drive(pane);
  struct Case {
    const char* task;
    const char* lines;
    bool waits;
  };
  // After the permission it depends on the lines: a click on "Send" still waits. The last case has
  // the same click behind a line that lacks its Y, and with that line in front the answer does not
  // wait.
  for (const auto& c : {Case{"Tidy up", "click 5 5 \"Empty area\"", false}, Case{"Tidy up", "click 5 5 \"Send\"", true},
                        Case{"Tidy up", "click 5\nclick 5 5 \"Send\"", false}}) {
    EXPECT_EQ(step_waits_for_ok(pane, c.task, c.lines), c.waits) << c.lines;
  }
  screen::forget_pane_screen(pane);
}

// The text arrives in pieces cut at any place. The collector reports the first command line once
// it is complete and the say words once they are closed, each one time, while the full text goes
// on growing.
TEST(BuzzStepText, TheFirstLineOnceAndTheSayWordsOnceComplete) {
  auto stream = std::make_shared<StepStream>();
  auto channel = make_one_shot<std::optional<std::string>>();
  stream->line_channel = channel;
  std::vector<std::pair<std::optional<std::string>, std::string>> said;
  // The callback gets the command line along with the words, so the words can be matched to the
  // step they belong to.
  stream->say_callback = [&said](const std::optional<std::string>& say, const std::string& line) {
    said.emplace_back(say, line);
  };
  BuzzNews collect = collect_step_text(stream, std::chrono::steady_clock::now());
  // News without a text member, and news that is not an object at all, must pass without effect.
  collect(json::object{{"usage", 1}});
  collect(json::value("text"));
  collect(json::object{{"text", "click 10 "}});
  // A line is complete at its line feed. Handing over "click 10 " now would run a command with
  // half its numbers.
  EXPECT_FALSE(channel->ready());
  collect(json::object{{"text", "20 \"OK\"\nsay \"Clicking"}});
  // The value is looked at without being taken out of the channel.
  EXPECT_EQ(channel->peek(), std::optional<std::string>("click 10 20 \"OK\""));
  EXPECT_TRUE(said.empty()) << "an open say line is not spoken yet";
  // The closing quote is enough to end the words; no line feed has come yet.
  collect(json::object{{"text", " OK\""}});
  collect(json::object{{"text", "\nclick 1 1\nsay \"again\""}});
  // The second say line belongs to a later command and is not spoken.
  EXPECT_EQ(said, (decltype(said){{"Clicking OK", "click 10 20 \"OK\""}}));
  // The later click does not replace the first line either.
  EXPECT_EQ(stream->line, "click 10 20 \"OK\"");
  EXPECT_EQ(stream->text, "click 10 20 \"OK\"\nsay \"Clicking OK\"\nclick 1 1\nsay \"again\"");

  auto prose = std::make_shared<StepStream>();
  bool called = false;
  prose->say_callback = [&called](const std::optional<std::string>&, const std::string&) { called = true; };
  BuzzNews more = collect_step_text(prose, std::chrono::steady_clock::now());
  // The say line stands alone here, and the text around it holds no command. Such an answer ends
  // the run and is spoken as a whole, so speaking the say line early would say it twice.
  more(json::object{{"text", "say \"I see nothing\"\nThe screen is empty.\n"}});
  EXPECT_FALSE(prose->line_seen);
  EXPECT_FALSE(called) << "no command line, no say callback";
}

// The application with a runtime, a private chat folder, a made-up screen and a scripted model step:
// each step's answer is a list of pieces, the later steps' first; a step without a script fails.
struct BuzzRun : ::testing::Test {
  // The folders come before the variables that point at them, so they exist when the variables are
  // set and are removed after those are put back.
  corvella::test::TempDir data, run_dir;
  corvella::test::ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", run_dir.path.c_str()};
  corvella::test::ScopedEnv hidden{"CORVELLA_HIDDEN", nullptr};
  Runtime runtime{2, 2};
  std::shared_ptr<App> app = std::make_shared<App>();
  // Guards the lists below it, because the hooks and the news run on the runtime's threads while
  // the test has its own.
  std::mutex lock;
  std::vector<std::string> messages;
  std::vector<bool> pictures;
  std::vector<json::value> news;
  std::vector<std::string> stopped_turns;
  // Given the number of the step, counted from 0, and the sink for its news. A test sets it by
  // script or writes its own when timing matters.
  std::function<asio::awaitable<Result<>>(std::size_t step, BuzzNews on_news)> answer;
  std::function<Result<screen::ScreenShot>(std::size_t look)> screen_at = [](std::size_t) { return shot(640, 360); };
  // Counts captures, so that screen_at can answer each look differently.
  std::size_t looks = 0;
  std::function<void(const json::value&)> seen;  // each news item, as it comes
  const std::string pane = "run-pane";
  BuzzModel model{"claude|claude-haiku-5-5", "claude", "claude-haiku-5-5", "low", "Claude Haiku 5.5", true, ""};

  void SetUp() override {
    // A runtime folder is meant to be open to its owner alone, and this sets the mode outright,
    // whatever mode the folder was made with.
    std::filesystem::permissions(run_dir.path, std::filesystem::perms::owner_all);
    corvella::test::make_app_state(*app, data.path);
    app->runtime = &runtime;
    screen::set_pane_screen(pane, true, ScreenMode::DryRun);
    set_buzz_capture_for_tests([this] {
      // Taking a look's number and raising the counter happen under one lock, so no two looks can
      // get the same number.
      std::lock_guard hold(lock);
      return screen_at(looks++);
    });
    // The first hook stands in for the model and notes each message and whether a picture came
    // with it. The second notes which turns were told to stop.
    set_buzz_model_hooks(BuzzModelHooks{
        [this](std::shared_ptr<App>, BuzzModel, std::string message, std::optional<std::string> picture, std::string,
               BuzzNews on_news) -> asio::awaitable<Result<>> {
          std::size_t step = 0;
          {
            // The lock is held for this block and no longer. The answer below sends news, and the
            // sink takes the same lock; a mutex must also not be held while a coroutine is
            // suspended, as it may go on in another thread.
            std::lock_guard hold(lock);
            step = messages.size();
            messages.push_back(message);
            pictures.push_back(picture.has_value());
          }
          auto answering = answer(step, on_news);
          co_return co_await std::move(answering);
        },
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
        [this](App&, std::string_view turn) {
          std::lock_guard hold(lock);
          stopped_turns.emplace_back(turn);
        }});
  }
  // The hooks capture this, so they have to be taken out before the fixture is destroyed. The
  // pane's entries are kept by name outside the fixture and would otherwise reach the next test.
  void TearDown() override {
    set_buzz_model_hooks({});
    set_buzz_capture_for_tests(nullptr);
    screen::forget_pane_screen(pane);
    forget_buzz_look(pane);
  }

  // Every step answers its pieces in order.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a function, not a coroutine
  void script(const std::vector<std::vector<std::string>>& steps) {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the copy lives in the lambda
    answer = [steps](std::size_t step, BuzzNews on_news) -> asio::awaitable<Result<>> {
      // A step more than the test planned for shows up as this failure instead of an endless run.
      if (step >= steps.size()) co_return fail("no more answers");
      for (const auto& piece : steps[step]) on_news(json::object{{"text", piece}});
      co_return Result<>{};
    };
  }

  // Starts the loop on the runtime and waits for its end on the test's thread. The wait is limited
  // so that a stuck run is reported as a failure.
  BuzzResult run(std::string task = "open the mail", std::string earlier = "") {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    BuzzNews sink = [this](const json::value& v) {
      {
        // The lock ends before the test's own callback is called, so that callback may take it
        // too.
        std::lock_guard hold(lock);
        news.push_back(v);
      }
      if (seen) seen(v);
    };
    auto done = asio::co_spawn(runtime.io(), buzz_loop(pane, std::move(task), std::move(earlier), app, model, sink),
                               asio::use_future);
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
    return done.get();
  }
  // A failure is reported and an empty outcome handed back, so the checks that follow can run on
  // without opening the wrong alternative.
  BuzzOutcome finished(const BuzzResult& r) {
    if (const auto* f = std::get_if<BuzzFailure>(&r)) ADD_FAILURE() << f->message;
    return std::holds_alternative<BuzzOutcome>(r) ? std::get<BuzzOutcome>(r) : BuzzOutcome{};
  }
};

TEST_F(BuzzRun, AClickThenDoneInDryRunWithItsNewsAndMessages) {
  // Two steps, one piece each. The second runs nothing, which is why there is one step and one
  // report below.
  script({{"click 100 100 \"Inbox\""}, {"done \"The mail would be open\""}});
  BuzzOutcome out = finished(run("open the mail", "User: hi"));
  EXPECT_EQ(out.steps, std::vector<std::string>{"1. click 100 100 \"Inbox\""});
  ASSERT_EQ(out.reports.size(), 1u);
  EXPECT_NE(out.reports[0].find("would run"), std::string::npos) << out.reports[0];
  EXPECT_EQ(out.text, "The mail would be open");
  EXPECT_EQ(out.spoken, "The mail would be open. This was a dry run, so nothing was done.");
  EXPECT_TRUE(out.finished);

  ASSERT_EQ(messages.size(), 2u);
  // The first message alone tells the model to forget what it saw before. Its earlier chat comes
  // from the caller.
  EXPECT_EQ(messages[0], "NEW TASK, forget any earlier screen. Task: open the mail" + dry + "\nEarlier in this chat:\nUser: hi");
  // The second message carries the step just taken and says that the screen is the same, as the
  // made-up screen never changes.
  EXPECT_EQ(messages[1], "Task: open the mail" + dry + "\nEarlier in this chat:\nUser: hi\nDone so far:\n1. click 100 100 "
                         "\"Inbox\"\nThe screen looks the same as before.");
  // An unchanged look sends no picture with the message.
  EXPECT_EQ(pictures, (std::vector<bool>{true, false}));

  // Each step: the status, the look step (with its picture only when one was taken), the model's name.
  std::vector<json::value> buzz_news;
  // Other news, such as that of the click's own run, is mixed in between. What is kept is status
  // news that begins with Buzz and steps of the kind look.
  for (const auto& n : news)
    if ((n.as_object().contains("status") && n.at("status").as_string().starts_with("Buzz")) ||
        (n.as_object().contains("step") && n.at("step").as_object().contains("kind") && n.at("step").at("kind") == "look"))
      buzz_news.push_back(n);
  // Three items for each of the two steps.
  ASSERT_EQ(buzz_news.size(), 6u) << json::serialize(json::value_from(news));
  EXPECT_EQ(buzz_news[0], (json::object{{"status", "Buzz is looking at the screen"}}));
  const auto& look = buzz_news[1].at("step").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : look) keys.emplace_back(kv.key());
  // The order of the members is compared as well, since a JSON object here keeps the order in
  // which they were added.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "text", "done", "pics"}));
  EXPECT_TRUE(look.at("id").as_string().starts_with("file"));
  EXPECT_EQ(look.at("text"), "the screen");
  EXPECT_EQ(look.at("pics").at(0).at("name"), "The screen");
  // The news names a file and does not carry the picture, so the file has to be there when the
  // news arrives.
  EXPECT_TRUE(std::filesystem::exists(std::string(look.at("pics").at(0).at("path").as_string())));
  EXPECT_EQ(buzz_news[2], (json::object{{"status", "Buzz is choosing the next step with Claude Haiku 5.5"}}));
  // An unchanged look still shows as a step, with other words and without a picture.
  EXPECT_EQ(buzz_news[4].at("step").at("text"), "the screen: no change");
  EXPECT_FALSE(buzz_news[4].at("step").as_object().contains("pics"));
  // The run's entry is gone and the permit free: the next run may start.
  EXPECT_FALSE(app->tools->panes.contains(pane));
  // A permit still held by the run that just ended would make this fail. The one taken here is
  // given back at the end of the statement.
  EXPECT_TRUE(BuzzRunLock::take());
}

TEST_F(BuzzRun, TheFirstLineRunsWhileTheModelStillWrites) {
  // Written by the model's coroutine on a runtime thread and read by the test's thread.
  std::atomic<bool> ran_before_say{false};
  answer = [this, &ran_before_say](std::size_t step, BuzzNews on_news) -> asio::awaitable<Result<>> {
    if (step > 0) {
      on_news(json::object{{"text", "done"}});
      co_return Result<>{};
    }
    // The line feed completes the command, which is what lets it run before the answer has ended.
    on_news(json::object{{"text", "click 10 10 \"OK\"\n"}});
    // Waits for the click's run to show in the news before writing the say line. If the line were
    // held back until the whole answer was there, the five seconds would pass and the flag stay
    // false.
    auto until = std::chrono::steady_clock::now() + 5s;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (std::chrono::steady_clock::now() < until) {
      {
        // The inner block lets go of the lock before the coroutine waits, so the sink can add the
        // news that is being waited for.
        std::lock_guard hold(lock);
        for (const auto& n : news)
          if (n.as_object().contains("status") && n.at("status") == "Planning on the screen") ran_before_say = true;
      }
      if (ran_before_say) break;
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    on_news(json::object{{"text", "say \"Clicking OK\""}});
    co_return Result<>{};
  };
  BuzzOutcome out = finished(run());
  EXPECT_TRUE(ran_before_say) << "the click ran before the say line was written";
  // The line ran before the answer was complete. When the full answer arrives the line must not
  // run again, which would show as a second step.
  EXPECT_EQ(out.steps, std::vector<std::string>{"1. click 10 10 \"OK\""}) << "the early run is the step's run";
  EXPECT_TRUE(out.finished);
}

TEST_F(BuzzRun, EightStepsWithoutDone) {
  // One more answer than a run may use, so the end comes from the limit of eight and not from a
  // missing script.
  script(std::vector<std::vector<std::string>>(9, {"click 5 5"}));
  BuzzOutcome out = finished(run());
  EXPECT_EQ(out.steps.size(), 8u);
  EXPECT_EQ(out.reports.size(), 8u);
  EXPECT_EQ(out.steps.back(), "8. click 5 5");
  EXPECT_EQ(out.text, "Buzz used all its steps. Tell it to go on if it is not finished.");
  EXPECT_EQ(out.spoken, "I used all my steps. Tell me to go on if it is not finished.");
  // Running out of steps is an ordinary ending with its own text, but the task does not count as
  // finished.
  EXPECT_FALSE(out.finished);
  // The limit is checked before a ninth message goes out.
  EXPECT_EQ(messages.size(), 8u);
}

// Guide runs its lines together after the answer is complete and then ends, without waiting for
// done. The closing text joins the label and the say words, each with its full stop: "The inbox."
// and "Click it to read your mail."
TEST_F(BuzzRun, GuidesPointAndSayEndAfterOneShownStep) {
  screen::set_pane_screen(pane, true, ScreenMode::Guide);
  script({{"point 10 20 \"The inbox\"\n", "say \"Click it to read your mail\""}});
  BuzzOutcome out = finished(run());
  EXPECT_EQ(out.text, "The inbox. Click it to read your mail.");
  EXPECT_EQ(out.spoken, out.text);
  EXPECT_TRUE(out.finished);
  // Point and say belong to one step, so both lines are in one entry.
  EXPECT_EQ(out.steps, std::vector<std::string>{"1. point 10 20 \"The inbox\"\nsay \"Click it to read your mail\""});
  EXPECT_NE(messages.at(0).find(guide), std::string::npos);
}

// The started flag tells a run that never got going from one that was broken off. A first step
// that fails leaves it false; a failure after steps have run sets it.
TEST_F(BuzzRun, FailuresAndEndingsWithWhetherTheRunHadStarted) {
  // The model fails at once: the run never got going.
  script({});
  auto r = run();
  ASSERT_TRUE(std::holds_alternative<BuzzFailure>(r));
  EXPECT_EQ(std::get<BuzzFailure>(r).message, "no more answers");
  EXPECT_FALSE(std::get<BuzzFailure>(r).started);

  // The look fails on the first step, then on the third.
  for (std::size_t failing : {0u, 2u}) {
    looks = 0;
    messages.clear();
    // Replaces the screen for this round. The white bar grows by 64 pixels with each look, so the
    // looks differ from one another.
    screen_at = [failing](std::size_t look) -> Result<screen::ScreenShot> {
      if (look == failing) return fail("The screen could not be seen: gone.");
      return shot(640, 360, CutOut{0, 0, static_cast<std::uint32_t>(look * 64), 10});
    };
    script(std::vector<std::vector<std::string>>(8, {"click 5 5"}));
    r = run();
    ASSERT_TRUE(std::holds_alternative<BuzzFailure>(r)) << failing;
    EXPECT_EQ(std::get<BuzzFailure>(r).message, "The screen could not be seen: gone.");
    // A failure at look 0 comes before any step. At look 2 two steps have already run.
    EXPECT_EQ(std::get<BuzzFailure>(r).started, failing != 0);
    // The look comes before the message, so the step whose look failed has asked nothing: 0
    // messages in the first round and 2 in the second.
    EXPECT_EQ(messages.size(), failing);
  }
  // The lambda set in the loop would go on failing at the look it was made for.
  screen_at = [](std::size_t) { return shot(640, 360); };

  // Screen help goes off once the first step's line has run: the next step's head ends the run.
  script(std::vector<std::vector<std::string>>(8, {"click 5 5"}));
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  seen = [this](const json::value& v) {
    // Step news without a kind belongs to the run of a command, and done marks its end. Switching
    // off at that moment leaves the first step complete and lets the next one find screen help
    // gone.
    const auto* step = v.as_object().if_contains("step");
    if (step && !step->as_object().contains("kind") && step->at("done") == true)
      screen::set_pane_screen(pane, false, ScreenMode::DryRun);
  };
  BuzzOutcome off = finished(run());
  // Otherwise the next part of the test would have its screen help switched off as well.
  seen = nullptr;
  EXPECT_EQ(off.text, "Buzz was switched off.");
  EXPECT_EQ(off.spoken, "");
  // The step that ran is still listed, although the run ended early.
  EXPECT_EQ(off.steps, std::vector<std::string>{"1. click 5 5"});

  // Guide switched to Drive by hand while the model writes: its answer is not run in Drive.
  screen::set_pane_screen(pane, true, ScreenMode::Guide);
  answer = [this](std::size_t, BuzzNews on_news) -> asio::awaitable<Result<>> {
    // The change comes after the message was sent and before the answer is there. Those lines were
    // written for Guide, and running them in Drive would act on the real screen.
    screen::set_pane_screen(pane, true, ScreenMode::Drive);
    on_news(json::object{{"text", "point 5 5 \"x\""}});
    co_return Result<>{};
  };
  BuzzOutcome changed = finished(run());
  EXPECT_EQ(changed.text, "The mode was changed, so Buzz stopped. Tell it to go on if you want.");
  EXPECT_EQ(changed.spoken, "");
  EXPECT_TRUE(changed.steps.empty());
}

// Two things keep a run from starting: another Buzz run, which holds the one permit, and an answer
// still being written in the same chat. Both end in a failure before the model is asked.
TEST_F(BuzzRun, OneRunAtATimeAndNeverBesideAnAnswer) {
  script({{"done"}});
  {
    // Held by the test in place of a run in another chat, and given back at the end of the block
    // so that the second half meets the other obstacle.
    auto held = BuzzRunLock::take();
    ASSERT_TRUE(held);
    auto r = run();
    ASSERT_TRUE(std::holds_alternative<BuzzFailure>(r));
    EXPECT_EQ(std::get<BuzzFailure>(r).message, "Buzz is already working in another chat. Stop it there first.");
    EXPECT_TRUE(std::get<BuzzFailure>(r).started);
  }
  // An entry for the pane in the tools' table is what marks a chat as still answering.
  tools::set_pane_tool_folder(*app->tools, pane, data.path, nullptr);
  // Keeps a second reference, so the test can later tell whether the entry is the same object and
  // not a new one under the same name.
  hub::TurnRef answering = app->tools->panes.at(pane);
  auto r = run();
  ASSERT_TRUE(std::holds_alternative<BuzzFailure>(r));
  EXPECT_EQ(std::get<BuzzFailure>(r).message, "This chat is still answering");
  EXPECT_EQ(app->tools->panes.at(pane), answering) << "the answer's entry stays as it was";
  // The refused run must not clean up after itself here. Removing or stopping an entry that it did
  // not make would cut off the answer in progress.
  EXPECT_FALSE(answering->stop->signalled());
  EXPECT_TRUE(messages.empty());
  tools::forget_pane_tools(*app->tools, pane);
}

// One step asked directly, with short limits.
struct BuzzStep : BuzzRun {
  // Sets up what the loop would have prepared, the mode and the pane's tool entry, and takes the
  // entry away again afterwards. The limits can be given, so a test need not sit through the usual
  // ones.
  BuzzStepAnswer ask(ScreenMode mode, StopRef stop, StepLimits limits = {}) {
    screen::set_pane_screen(pane, true, mode);
    tools::set_pane_tool_folder(*app->tools, pane, data.path, nullptr);
    auto done = asio::co_spawn(
        runtime.io(), ask_buzz_step(BuzzStepAsk{app, model, pane, "t", mode, "run-" + pane, "m", std::nullopt, std::move(stop), limits}),
        asio::use_future);
    EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
    auto out = done.get();
    tools::forget_pane_tools(*app->tools, pane);
    return out;
  }
  // A model that writes a click line and then keeps writing until told to end, or for 3 s.
  void endless() {
    // The line is a complete command, so it could run early if the mode allowed it. After it come
    // 300 dots, 10 ms apart, which make the 3 seconds.
    answer = [](std::size_t, BuzzNews on_news) -> asio::awaitable<Result<>> {
      on_news(json::object{{"text", "point 1 1 \"a\"\n"}});
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int i = 0; i < 300; ++i) {
        on_news(json::object{{"text", "."}});
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return Result<>{};
    };
  }
};

// The answer races against a stop, a time limit and a change of the pane's screen state. Whichever
// comes first ends the step, and the model's turn is told to stop exactly once.
TEST_F(BuzzStep, TheRaceIsLostToAStopTheDeadlineOrTheSwitch) {
  using Clock = std::chrono::steady_clock;
  endless();
  // All three lie far below the model's 3 seconds, so a step that waited for the model would show
  // in the time measured.
  const StepLimits quick{300ms, 100ms, 20ms};
  struct Case {
    const char* name;
    std::function<void()> during;  // 50 ms into the step
    std::string failure;
    bool stop = false;
  } cases[] = {
      {"the deadline, however the text streams", nullptr, "Claude Haiku 5.5 took too long"},
      {"the stop", nullptr, "Stopped", true},
      {"screen help off", [this] { screen::set_pane_screen(pane, false, ScreenMode::Guide); }, "Stopped"},
      {"the mode changed", [this] { screen::set_pane_screen(pane, true, ScreenMode::Drive); }, "Stopped"},
  };
  for (const auto& c : cases) {
    // Each case checks for exactly one stopped turn, so the one from the case before has to go.
    stopped_turns.clear();
    auto stop = std::make_shared<StopHandle>();
    // Runs on a thread of its own, because the test's thread is held up in ask until the step
    // ends. The 50 ms let the step begin first.
    auto later = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(50ms);
      if (c.stop) stop->signal();
      if (c.during) c.during();
    });
    const auto start = Clock::now();
    BuzzStepAnswer got = ask(ScreenMode::Guide, stop, quick);
    const auto took = Clock::now() - start;
    // The thread uses variables of this round, so it must have ended before they go out of scope.
    later.get();
    ASSERT_FALSE(got.answer) << c.name;
    EXPECT_EQ(got.answer.error(), c.failure) << c.name;
    // The point line was complete long before the end, yet in Guide it waits for the whole answer.
    EXPECT_FALSE(got.early) << c.name << ": nothing runs early in Guide";
    EXPECT_EQ(stopped_turns, std::vector<std::string>{"run-" + pane}) << c.name;
    // The model goes on writing for 3 s: only the wind-down limit waits for it.
    EXPECT_LT(took, 1500ms) << c.name;
  }
}

// A done line ends the run and is nothing to carry out, so it is not started early, even in Dry
// run, where a click would be. The click after it must not take its place.
TEST_F(BuzzStep, ADoneLineNeverRunsEarly) {
  script({{"done \"All done\"\nclick 1 1"}});
  BuzzStepAnswer got = ask(ScreenMode::DryRun, std::make_shared<StopHandle>());
  ASSERT_TRUE(got.answer);
  // The answer comes back whole, and what done means is decided later, when it is read.
  EXPECT_EQ(*got.answer, "done \"All done\"\nclick 1 1");
  EXPECT_FALSE(got.early);
  // The model ended by itself, so there was no turn left to stop.
  EXPECT_TRUE(stopped_turns.empty());
}

}  // namespace
