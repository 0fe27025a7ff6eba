#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "buzz/buzzbar.h"
#include "buzz/talk_bar.h"
#include "core/app_state.h"
#include "core/application.h"
#include "core/runtime.h"
#include "core/shell.h"
#include "page_calls.h"
#include "test_support.h"
#include "voice/talkback.h"

using namespace corvella;
using namespace corvella::voice;
using namespace std::chrono_literals;

namespace {

std::string words(int n, const char* word = "bee") {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + std::string(word);
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : " | ") + l;
  return out;
}

// A run as the set-up makes it, with a headless shell that records the events: talk-back started from
// the store, the bar's hooks handed down and the bar's application recorded.
struct TalkRun : test::KeyHome {
  std::shared_ptr<App> app = std::make_shared<App>();
  Runtime runtime{2, 2};
  HeadlessShell shell;
  AppHandle handle = std::make_shared<Application>(shell, runtime, true);
  std::shared_ptr<listen::Mode> mode = std::make_shared<listen::Mode>();
  explicit TalkRun(const char* settings = nullptr) {
    if (settings) test::write_file(data.path / "settings.json", settings);
    test::make_app_state(*app, data.path);
    app->runtime = &runtime;
    mode->speaker->hidden = true;
    handle->registry.put(app);
    handle->registry.put(mode);
    handle->talk_back = std::make_shared<TalkState>();
    start_talk_back(handle->talk_back, handle, *app->store);
    set_talk_bar_hooks(*handle->talk_back, {buzz::bar_voice_news, buzz::bar_talk_changed, buzz::bar_caption});
    buzz::reset_bar_for_tests();
    buzz::set_bar_app(handle);
  }
  ~TalkRun() {
    buzz::reset_bar_for_tests();
    runtime.stop();
  }
  TalkState& talk() { return *handle->talk_back; }
  std::string call(std::string name, std::string args = "{}") {
    auto r = test::dispatch_call(handle, std::move(name), parse_json(args).value(), std::chrono::seconds(10));
    return r ? to_json(*r) : "failed: " + r.error();
  }
  // The events sent since the last look, as "event>target payload".
  std::vector<std::string> events() {
    std::vector<std::string> out;
    auto all = shell.sent();
    for (std::size_t i = seen; i < all.size(); ++i)
      out.push_back(all[i].event + ">" + all[i].target.value_or("all") + " " + to_json(all[i].payload));
    seen = all.size();
    return out;
  }
  std::size_t seen = 0;
};

}  // namespace

// A step line keeps 18 words or its first sentence; a full line stops at 71 words with the rest in the
// chat, but keeps its first sentence whole; private text gives the private line or no step line.
TEST(TalkBack, LinesAreShapedByKind) {
  const std::string s40 = words(40) + ".", s25 = words(25) + ".", s10 = words(10) + ".";
  struct Case {
    std::string text;
    int kind;
    std::string want;
  } cases[] = {
      {s40 + " " + s25 + " " + s10, 2, words(40) + ". | " + words(25) + ". | The rest is in the chat."},
      {words(100) + ".", 2, words(100) + "."},
      {words(25), 1, words(18)},
      {words(6) + ". " + words(19) + ".", 1, words(6) + "."},
      {"Clicking. Now.", 1, "Clicking. Now."},
      {"Your one-time code is 482913.", 2, std::string(private_line)},
      {"Your one-time code is 482913.", 1, ""},
      {"The password is not set.", 2, "The password is not set."},
      {"```\nls -la\n```", 2, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(joined(talk_lines(c.text, c.kind, {})), c.want) << c.text;
}

TEST(TalkBack, PrivacyRules) {
  const std::vector<std::string> typed{"hunter", ""};
  struct Case {
    const char* text;
    bool is_private;
  } cases[] = {
      {"Your one-time code is 482913", true},
      {"The verification code: 123-45", true},
      {"the password is not set", false},
      {"The password is wrong.", false},
      {"The password is swordfish", true},
      {"pin = 'tulip'", true},
      {"Your API key: abcdEFGH", true},
      {"Use sk-proj_ab12cd34 here", true},
      {"Use sk_live_abcdef", true},
      {"The task_manager opened", false},
      {"token ghp_abcdef1234", true},
      {"github_pat_11AB", true},
      {"xoxb-1234", true},
      {"AKIAABCDEFGH", true},
      {"AKIAabc", false},
      {"AIzaSyA-bcdefg", true},
      {"eyJhbGciOiJI", true},
      {"-----BEGIN RSA PRIVATE KEY-----", true},
      {"Card 4111 1111 1111 1111 on file", true},
      {"Call 555 1234 today", false},
      {"I typed Hunter2 for you", true},
      {"a1b2c3d4e5 is odd", true},
      {"Invoice march2024 sent", false},
      {"Cleaned up 12 files in 3 folders", false},
      {"The key is under the mat, with k3y99", true},
  };
  for (const auto& c : cases) EXPECT_EQ(line_is_private(c.text, typed), c.is_private) << c.text;
  EXPECT_EQ(comparison_key("Héllo, World! 42"), "hélloworld42");
}

// Lines of another chat say nothing; a step line while quiet is dropped; a full line waits and plays
// when the quiet ends, is dropped by a cut meanwhile, and is dropped when the quiet outlasts the wait.
TEST(TalkBack, HeldLinesWaitForTheQuiet) {
  TalkRun run(R"({"buzz_talk":{"captions":true}})");
  auto& t = run.talk();
  t.wait_step = 10ms;
  t.wait_looks = 30;
  auto queued = [&] { return talk_silent_speaker(t)->line_count.load(); };
  prepare_talk_back(t, "p1");

  talk_back(t, "p2", "Another chat.", 2);
  EXPECT_EQ(queued(), 0u);
  talk_back(t, "p1", "Found it.", 2);
  EXPECT_EQ(queued(), 1u);

  quiet_for(t, 60000);
  auto threads = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}); };
  const auto threads_before = threads();
  talk_back(t, "p1", "Scrolling", 1);
  talk_back(t, "p1", "Second line.", 2);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(queued(), 1u) << "held while quiet";
  EXPECT_EQ(threads(), threads_before) << "a held line waits on the runtime's clock, not on a thread of its own";
  quiet_for(t, 0);
  EXPECT_TRUE(test::eventually([&] { return queued() == 2; }, 2s));

  quiet_for(t, 60000);
  talk_back(t, "p1", "Third line.", 2);
  cut_talk(t);
  quiet_for(t, 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(queued(), 2u) << "a cut drops the held line";

  quiet_for(t, 60000);
  talk_back(t, "p1", "Fourth line.", 2);
  std::this_thread::sleep_for(t.wait_step * (t.wait_looks + 10));
  quiet_for(t, 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(queued(), 2u) << "the wait gives up";

  forget_talk_line(t, "p1");
  talk_back(t, "p1", "After the end.", 2);
  EXPECT_EQ(queued(), 2u);
}

// The news marks the bar listening, moves the meter, shows the bar chat's words and hands them on by
// intent; the user starting to talk silences speech once.
TEST(TalkBack, VoiceNewsMarksTheBar) {
  TalkRun run;
  auto& t = run.talk();
  {
    buzz::HeldBar held;
    held.record.bar_pane = "p1";
  }
  auto news = [&](const char* text) {
    voice_news(t, test::parsed(text).as_object());
    return run.events();
  };
  auto marks = [] {
    buzz::HeldBar held;
    return std::pair{held.record.mic, held.record.mine};
  };
  auto cuts = [&] { return run.mode->speaker->cut_count.load(); };

  auto sent = news(R"({"level":0.5})");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].starts_with("buzzbar>buzzbar ")) << sent[0];
  EXPECT_EQ(sent[1], "buzzbar-level>buzzbar 5E-1");
  EXPECT_EQ(news(R"({"level":0.25})"), std::vector<std::string>{"buzzbar-level>buzzbar 2.5E-1"});
  EXPECT_TRUE(news(R"({"level":"loud"})").empty());

  // Without the bar's microphone no words reach it.
  EXPECT_TRUE(news(R"({"said":"hello","intent":"other","pane":"p1"})").empty());
  {
    buzz::HeldBar held;
    held.record.mine = true;
  }
  const auto before = cuts();
  EXPECT_TRUE(news(R"({"state":"hearing","pane":"p1"})").empty());
  EXPECT_EQ(cuts(), before + 1);
  news(R"({"state":"hearing","pane":"p1"})");
  EXPECT_EQ(cuts(), before + 1) << "only the rise silences";
  EXPECT_TRUE(t.user_talking);

  EXPECT_EQ(news(R"({"live":"hel","pane":"p1"})"), std::vector<std::string>{R"(buzzbar-words>buzzbar {"live":"hel"})"});
  EXPECT_TRUE(news(R"({"live":"other chat","pane":"p2"})").empty());
  const auto generation = t.line_generation;
  EXPECT_EQ(news(R"({"said":"  ","state":"listening","pane":"p1"})"), std::vector<std::string>{});
  EXPECT_EQ(t.line_generation, generation + 1) << "blank words still cut";
  EXPECT_FALSE(t.user_talking);
  EXPECT_EQ(news(R"({"said":"hello","intent":"other","pane":"p1"})"),
            (std::vector<std::string>{R"(buzzbar-words>buzzbar {"said":"hello"})",
                                      R"(buzzbar-send>all {"pane":"p1","text":"hello"})"}));
  EXPECT_EQ(news(R"({"said":"scroll down","intent":"screen","pane":"p1"})"),
            std::vector<std::string>{R"(buzzbar-words>buzzbar {"said":"scroll down"})"});

  auto off = news(R"({"state":"off"})");
  ASSERT_EQ(off.size(), 1u);
  EXPECT_TRUE(off[0].starts_with("buzzbar>buzzbar ")) << off[0];
  EXPECT_EQ(marks(), std::pair(false, false));
}

// The settings command: each change saved in the store, {} saves and cuts nothing, a voice that is not
// there reads "windows", and a settings file that cannot be read is left as it is.
TEST(TalkBack, SettingsAreSavedAndSent) {
  TalkRun run;
  auto& t = run.talk();
  auto saved = [&] { return test::read_file(run.data.path / "settings.json"); };
  const std::string off = R"("second":false,"speaking":false,"caption":null)";

  EXPECT_EQ(run.call("buzz_talk_set", R"({"talk":true})"), R"({"talk":true,"captions":false,"voice":"windows",)" + off + "}");
  EXPECT_EQ(saved(), R"({"buzz_talk":{"talk":true,"captions":false,"voice":"windows"}})");
  bool sent = false;
  for (const auto& e : run.events()) sent |= e.starts_with("buzz-talk>all {\"talk\":true");
  EXPECT_TRUE(sent);

  const auto generation = t.line_generation;
  EXPECT_EQ(run.call("buzz_talk_set", R"({"voice":"kokoro","captions":true})"),
            R"({"talk":true,"captions":true,"voice":"windows",)" + off + "}");
  EXPECT_EQ(t.line_generation, generation) << "captions on cuts nothing";
  EXPECT_EQ(run.call("buzz_talk_set", "{}"), R"({"talk":true,"captions":true,"voice":"windows",)" + off + "}");
  EXPECT_EQ(t.line_generation, generation);
  sent = false;
  for (const auto& e : run.events()) sent |= e.starts_with("buzz-talk>all ");
  EXPECT_TRUE(sent);
  run.call("buzz_talk_set", R"({"captions":false})");
  EXPECT_EQ(t.line_generation, generation + 1);

  EXPECT_EQ(run.call("buzz_talk_get"), R"({"talk":true,"captions":false,"voice":"windows",)" + off + R"(,"ready":false})");

  // A settings file that is there but cannot be read.
  std::filesystem::remove(run.data.path / "settings.json");
  std::filesystem::create_directory(run.data.path / "settings.json");
  EXPECT_TRUE(run.call("buzz_talk_set", R"({"talk":false})").starts_with("failed: Could not save")) << run.call("buzz_talk_get");
  EXPECT_TRUE(std::filesystem::is_directory(run.data.path / "settings.json"));
}

// The quiet window: a shorter one replaces a longer one; buzz_quiet silences when talk-back was not
// quiet; 0 ends it without a hush.
TEST(TalkBack, QuietWindow) {
  TalkRun run;
  auto& t = run.talk();
  auto cuts = [&] { return run.mode->speaker->cut_count.load(); };
  const auto before = cuts();
  EXPECT_EQ(run.call("buzz_quiet"), "null");
  EXPECT_EQ(cuts(), before + 1);
  quiet_for(t, 120000);
  EXPECT_EQ(cuts(), before + 1) << "already quiet, nothing spoken";
  {
    std::lock_guard hold(t.lock);
    t.speaking = true;
  }
  run.call("buzz_quiet");
  EXPECT_EQ(cuts(), before + 2) << "a line being spoken is silenced";
  {
    std::lock_guard hold(t.lock);
    ASSERT_TRUE(t.quiet_until);
    EXPECT_LT(*t.quiet_until - std::chrono::steady_clock::now(), 3s) << "the shorter window replaced the longer";
  }
  quiet_for(t, 0);
  EXPECT_EQ(cuts(), before + 2);
  std::lock_guard hold(t.lock);
  EXPECT_FALSE(t.quiet_until);
}

namespace {

// What talk-back was asked to say since the last look: the silent speaker's queue, kept because its
// thread is never started.
std::string queued_lines(TalkState& t) {
  auto speaker = talk_silent_speaker(t);
  std::lock_guard hold(speaker->queue_lock);
  std::string out;
  for (const auto& line : speaker->queue) out += (out.empty() ? "" : " | ") + line.text;
  speaker->queue.clear();
  return out;
}

}  // namespace

// The words of each step of a run: Drive and Dry run phrasing, a name, an address or a done line
// first; typing into a secret field, of a secret-looking text or for a secret task says only that it
// fills in and keeps the text private for later lines.
TEST(TalkBack, ProgressWords) {
  TalkRun run(R"({"buzz_talk":{"captions":true}})");
  auto& t = run.talk();
  talk_silent_speaker(t)->thread_started = true;
  struct Step {
    std::string lines;
    std::optional<std::string> ready;
  };
  struct Case {
    bool acting;
    std::string task;
    std::vector<Step> steps;
    std::string want;  // the words said by each step, joined
    std::vector<std::string> typed;
  } cases[] = {
      {false, "Save it", {{"click 10 10 \"Save\""}}, "I would click Save", {}},
      {true, "Save it", {{"double 10 10 \" Save \""}}, "Clicking Save", {}},
      {true, "Save it", {{"click 10 10"}, {"click 10 10 \"  \""}}, "", {}},
      {true, "Save it", {{"click 10 10 \"Save\"", "Saving it now"}}, "Saving it now", {}},
      {false, "Scroll", {{"scroll 5 5 0 -3"}, {"type \"hello\""}}, "I would scroll | I would type it in", {}},
      {true, "Scroll", {{"scroll 5 5 0 -3\nclick 1 1 \"Next\""}}, "Scrolling", {}},
      {true, "Read", {{"open \"https://example.com/secret-path\""}, {"open Notepad"}}, "Opening the page | Opening Notepad", {}},
      {false, "Read", {{"open \"https://example.com/a\""}, {"open Notepad"}}, "I would open the page | I would open Notepad", {}},
      {true, "Log in", {{"click 1 1 \"Password field\""}, {"scroll 1 1 0 2"}, {"type \" Tulip \"", "Typing the word"}},
       "Clicking Password field | Scrolling | Filling it in", {"tulip"}},
      {true, "Log in", {{"click 1 1 \"Password\""}, {"click 1 1 \"User name\""}, {"type \"bob\""}},
       "Clicking Password | Clicking User name | Typing it in", {}},
      {false, "Log in", {{"type \"abcdEf12\""}}, "I would fill it in", {"abcdef12"}},
      {true, "Log in", {{"type \"abcdefgh\""}}, "Typing it in", {}},
      {true, "Enter my PIN", {{"type \"4711\""}}, "Filling it in", {"4711"}},
      {true, "Done", {{"done \"All set\"\nclick 1 1 \"Save\"", "Saving"}}, "", {}},
      {true, "Bad", {{"click 5\nclick 1 1 \"Save\"", "Saving"}}, "", {}},
  };
  for (const auto& c : cases) {
    prepare_talk_back(t, "p1");
    queued_lines(t);
    const ProgressReporter reporter{"p1", c.task, c.acting};
    std::string said;
    for (const auto& step : c.steps) {
      progress_words(t, reporter, step.ready, step.lines);
      const std::string words = queued_lines(t);
      if (!words.empty()) said += (said.empty() ? "" : " | ") + words;
    }
    EXPECT_EQ(said, c.want) << c.steps.front().lines;
    std::lock_guard hold(t.lock);
    EXPECT_EQ(t.private_typed, c.typed) << c.steps.front().lines;
  }

  // A step that waits for the user's OK is not spoken of, though its field is still looked at.
  prepare_talk_back(t, "p1");
  queued_lines(t);
  progress_words(t, {"p1", "Log in", true, true}, std::string("Clicking it"), "click 1 1 \"Password\"");
  EXPECT_EQ(queued_lines(t), "");
  {
    std::lock_guard hold(t.lock);
    EXPECT_TRUE(t.secret_field);
  }

  // The word typed into the password field stays private for the rest of the run.
  talk_back(t, "p1", "I typed Tulip for you.", 2);
  EXPECT_EQ(queued_lines(t), "I typed Tulip for you.") << "a run's start forgets the last run's typing";
  prepare_talk_back(t, "p1");
  progress_words(t, {"p1", "Log in", true}, std::nullopt, "click 1 1 \"Password\"");
  progress_words(t, {"p1", "Log in", true}, std::nullopt, "type \"tulip\"");
  queued_lines(t);
  talk_back(t, "p1", "I typed Tulip for you.", 2);
  EXPECT_EQ(queued_lines(t), std::string(private_line));
}

// With talk-back and captions off the typing is not looked at and nothing is remembered.
TEST(TalkBack, ProgressWordsOffRemembersNothing) {
  TalkRun run;
  auto& t = run.talk();
  prepare_talk_back(t, "p1");
  progress_words(t, {"p1", "Log in", true}, std::nullopt, "click 1 1 \"Password\"");
  progress_words(t, {"p1", "Log in", true}, std::nullopt, "type \"abcdEf12\"");
  std::lock_guard hold(t.lock);
  EXPECT_FALSE(t.secret_field);
  EXPECT_TRUE(t.private_typed.empty());
}

// Caption records: a start with its words and length, an end with whether it was cut; `speaking` only
// for a heard line; nothing sent before the bar knows its application, then the caption to the bubble
// window followed by the bar's state. A line on the silent speaker comes back as captions with
// `speaking` false, and the key of a line being said drops the same full line.
TEST(TalkBack, CaptionsFromReports) {
  ::setenv("CORVELLA_HIDDEN", "1", 1);  // no Escape watch here: its own test drives it
  TalkRun run(R"({"buzz_talk":{"captions":true}})");
  auto& t = run.talk();
  auto state = [&] {
    std::lock_guard hold(t.lock);
    return to_json(t.caption) + (t.speaking ? " speaking" : "");
  };
  buzz::reset_bar_for_tests();
  run.events();
  caption_from_report(t, SpeechStart{4, "Found it.", {{"Found", 0}, {"it.", 310}}, 900}, true);
  EXPECT_EQ(state(), R"({"id":4,"text":"Found it.","words":[["Found",0],["it.",310]],"ms":900} speaking)");
  EXPECT_TRUE(run.events().empty()) << "no events before the bar's application";
  EXPECT_FALSE(t.escape_watch_running.load()) << "no watch in a hidden run";

  buzz::set_bar_app(run.handle);
  caption_from_report(t, SpeechEnd{4, true}, true);
  EXPECT_EQ(state(), R"({"id":4,"end":true,"cut":true})");
  auto sent = run.events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"(caption>buzzbubble {"id":4,"end":true,"cut":true})");
  EXPECT_TRUE(sent[1].starts_with("buzzbar>buzzbar {")) << sent[1];

  caption_from_report(t, SpeechStart{5, "Quiet.", {}, 1000}, false);
  EXPECT_EQ(state(), R"({"id":5,"text":"Quiet.","words":[],"ms":1000})");

  // The silent speaker's own reports.
  prepare_talk_back(t, "p1");
  run.events();
  talk_back(t, "p1", "Saved the file.", 2);
  std::vector<std::string> captions;
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& e : run.events())
      if (e.starts_with("caption>")) captions.push_back(e);
    return captions.size() == 2;
  }, 5s));
  EXPECT_TRUE(captions[0].starts_with(R"(caption>buzzbubble {"id":1,"text":"Saved the file.","words":[["Saved",)"))
      << captions[0];
  EXPECT_EQ(captions[1], R"(caption>buzzbubble {"id":1,"end":true,"cut":false})");
  EXPECT_FALSE(talk_speaking(t));

  caption_from_report(t, SpeechStart{9, "Now it runs.", {}, 1200}, true);
  talk_back(t, "p1", "Now, it runs!", 2);
  EXPECT_EQ(talk_silent_speaker(t)->line_count.load(), 1u) << "the line being said is not queued again";
  ::unsetenv("CORVELLA_HIDDEN");
}

// The Escape watch on a scripted key, one look per call: held down is one press; a second press 1.5
// seconds after the first cuts nothing, a third within a second of it cuts, and the next press starts
// over; the watch ends twenty looks after Buzz stops speaking.
TEST(TalkBack, EscapeWatchCountsPresses) {
  TalkRun run;
  auto& t = run.talk();
  {
    std::lock_guard hold(t.lock);
    t.speaking = true;
  }
  t.escape_watch_running = true;
  int look = 0;
  std::vector<int> cut_before;  // the looks that found one more cut than the look before
  std::uint64_t generation = t.line_generation;
  const std::set<int> down_at = {55, 56, 70, 80};
  escape_watch(t, [&] {
    const int n = look++;
    std::lock_guard hold(t.lock);
    if (t.line_generation != generation) cut_before.push_back(n);
    generation = t.line_generation;
    if (n == 90) t.speaking = false;
    return n < 10 || down_at.contains(n);
  });
  EXPECT_EQ(cut_before, std::vector<int>{71});
  EXPECT_EQ(look, 110);
  EXPECT_FALSE(t.escape_watch_running.load());
}

// The watch's thread goes with its record: a quit during a run leaves no watch reading a record or the
// bar's state after they are gone.
TEST(TalkBack, TheEscapeWatchEndsWithItsRecord) {
  test::ScopedEnv shown("CORVELLA_HIDDEN", nullptr);
  // The threads that are not on their way out: a thread that was joined can still be listed a moment
  // while the kernel ends it, with its "exiting" flag set.
  auto threads = [] {
    constexpr unsigned long exiting = 0x4;
    int live = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream stat(task.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      const auto end = text.rfind(") ");
      if (end == std::string::npos) continue;  // gone meanwhile
      std::istringstream fields(text.substr(end + 2));
      std::string field;
      for (int i = 0; i < 6; ++i) fields >> field;  // state, parent, group, session, terminal, its group
      unsigned long flags = 0;
      if (fields >> flags && (flags & exiting) == 0) ++live;
    }
    return live;
  };
  // A first thread made and joined, so that the runtime's own helper threads (a sanitizer's among
  // them) exist before the count.
  std::thread([] {}).join();
  const auto before = threads();
  auto talk = std::make_shared<TalkState>();
  hold_escape_watch(*talk, true, [] {});
  talk.reset();
  EXPECT_EQ(threads(), before);
}

// While a Buzz run is going the watch stays open though Buzz is silent (it waits for its model), and Esc
// twice stops all of Buzz's work as well; it ends twenty looks after the run.
TEST(TalkBack, EscapeWatchHoldsWhileBuzzRuns) {
  test::ScopedEnv hidden("CORVELLA_HIDDEN", "1");  // no watch of the real key from the hold itself
  TalkRun run;
  auto& t = run.talk();
  int stops = 0;
  hold_escape_watch(t, true, [&] { ++stops; });
  t.escape_watch_running = true;
  int look = 0;
  escape_watch(t, [&] {
    const int n = look++;
    if (n == 60) hold_escape_watch(t, false, [&] { ++stops; });
    return n == 40 || n == 42;
  });
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(look, 80);
  EXPECT_FALSE(t.escape_watch_running.load());
}
