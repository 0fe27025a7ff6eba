// The screen_do tool over recording hands and a made-up user: the step it opens and closes in the chat's
// answer, the Buzz bar's part, and the Drive card with each way its wait can end.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "buzz/buzzbar.h"
#include "buzz/screen_bar.h"
#include "core/app_state.h"
#include "screen/mod.h"
#include "made_up_input.h"
#include "test_support.h"
#include "tools/approval.h"
#include "tools/run_tool.h"

using namespace corvella;
using namespace corvella::screen;
using namespace std::chrono_literals;
using corvella::test::MadeUpInput;
using corvella::test::MadeUpReader;
using corvella::test::ScopedEnv;

namespace {

// Strings come back without JSON quotes and anything else as its JSON, so a value of the wrong
// type shows up in a failed comparison instead of throwing.
std::string text_of(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }

// Puts a look straight into the chat's entry, with no capture. It overwrites the mode and the
// Drive permission too, so calling it again resets both to what is passed.
void give_look(const std::string& pane, ScreenMode mode, bool drive_ok) {
  with_pane_entry(pane, [&](PaneScreen& e) {
    e.on = true;
    e.mode = mode;
    e.drive_ok = drive_ok;
    LastLook look;
    look.picture = Picture{1280, 720, std::vector<std::uint8_t>(std::size_t{1280} * 720 * 4, 90)};
    look.thumbnail = Picture{2, 2, {7, 7, 7, 7}};
    // Picture and monitor have the same size and start at 0, 0, so a point in the lines is the
    // same point on the screen: 640 360 stays 640 360.
    look.view = ScreenView{1280, 720, 0, 0, 1280, 720};
    e.last_look = std::move(look);
  });
}

// Hands that do nothing but write down each call as text, so a test can compare the exact actions
// and their order.
class LoggedHands : public DryHands {
 public:
  explicit LoggedHands(std::shared_ptr<std::vector<std::string>> log) : log_(std::move(log)) {}

 protected:
  Result<> answer(const std::string& call) override {
    std::lock_guard hold(lock());
    log_->push_back(call);
    return {};
  }
  // One lock for all instances: every call makes new hands, but the hands of one chat share a log.
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }

 private:
  std::shared_ptr<std::vector<std::string>> log_;
};

// One chat with a running answer, an io thread for the calls and a pool of plain threads for the runs,
// joined before the loop goes: a run's thread may still be handing its end to the loop when the test has
// seen that end.
struct Chat {
  std::string pane;
  test::TempDir data;
  hub::TurnRef turn = std::make_shared<hub::RunningTurn>();
  hub::ToolStateRef tools = std::make_shared<hub::ToolState>();
  std::shared_ptr<std::vector<std::string>> acted = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<MadeUpInput> input = std::make_shared<MadeUpInput>();
  std::mutex lock;
  std::vector<json::object> news;
  std::mutex threads_lock;
  std::vector<std::thread> threads;
  boost::asio::io_context io;
  // Keeps io.run() from returning while no call is pending; without it the loop could end before
  // the first call is made.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
  // Must stay the last member. Members are built in the order they are declared, and this thread
  // uses `io` at once and relies on `work` being in place.
  std::thread runner{[this] { io.run(); }};

  explicit Chat(std::string p) : pane(std::move(p)) {
    tools->pictures_folder = data.path;
    // Each run gets a plain thread, kept in the list so that the destructor can join it.
    tools->blocking = [this](std::function<void()> f) {
      std::lock_guard hold(threads_lock);
      threads.emplace_back(std::move(f));
    };
    turn->news = [this](const json::value& v) {
      std::lock_guard hold(lock);
      news.push_back(v.as_object());
    };
  }
  // Joins the runs first, while the loop still turns, and only then ends the loop and its thread.
  ~Chat() {
    // A run's thread can start another while it ends.
    for (;;) {
      // The list is swapped out under the lock but joined without it. A thread that starts another
      // needs the same lock, so joining while holding it would deadlock. The loop ends with a
      // round that finds no threads.
      std::vector<std::thread> ending;
      {
        std::lock_guard hold(threads_lock);
        ending.swap(threads);
      }
      if (ending.empty()) break;
      for (auto& t : ending) t.join();
    }
    work.reset();
    // With the guard gone, stop() makes run() return even if handlers are left. The runner has to
    // be joined, as destroying a joinable std::thread ends the program.
    io.stop();
    runner.join();
  }
  // The hooks and the runner hold `this`, so a Chat must stay where it was built.
  Chat(const Chat&) = delete;
  Chat& operator=(const Chat&) = delete;

  // Starts the call on the io thread and returns at once, so the test can answer a card or signal
  // a stop meanwhile. Hands and input are handed over as factories that hold shared pointers of
  // their own.
  std::future<ScreenDoResult> call(std::string lines, std::string goal, StopRef call_stop = nullptr) {
    ScreenDoCall c{pane, std::move(lines), std::move(goal), turn, std::move(call_stop), tools, {}, {}};
    c.hands = [log = acted]() -> Result<std::unique_ptr<ScreenHands>> { return std::make_unique<LoggedHands>(log); };
    c.input = [in = input]() -> Result<std::unique_ptr<InputReader>> { return std::make_unique<MadeUpReader>(in); };
    return boost::asio::co_spawn(io, screen_do(std::move(c)), boost::asio::use_future);
  }
  // For calls that need nothing from the test while they run; a call that waits on a card would
  // sit here until the time runs out.
  ScreenDoResult run(std::string lines, std::string goal) {
    auto f = call(std::move(lines), std::move(goal));
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }
  std::vector<json::object> items() {
    std::lock_guard hold(lock);
    return news;
  }
  // Takes no lock itself, because items() does and a std::mutex cannot be locked twice by the same
  // thread. The results are copies in the order they were sent.
  std::vector<json::object> with(std::string_view key) {
    std::vector<json::object> out;
    for (auto& n : items())
      if (n.contains(key)) out.push_back(n);
    return out;
  }
  // The Drive card once it waits.
  std::string waiting_card() {
    // The first "change" in the news is the waiting card; its id is what answer_card needs.
    EXPECT_TRUE(test::eventually([&] { return !with("change").empty(); }));
    auto cards = with("change");
    return cards.empty() ? std::string() : std::string(cards[0].at("change").at("id").as_string());
  }
};

// The bar's hooks, with what they were handed.
struct BarSeen {
  std::mutex lock;
  std::vector<std::string> bubbles, after;
  // Lets a test step in at the moment the bubbles are shown, which is after the step has opened
  // and before the run acts.
  std::function<void()> at_bubbles;
  void install() {
    ScreenBar bar;
    bar.bubbles = [this](std::string_view pane, std::string_view, ScreenMode mode, const ScreenView&) {
      {
        std::lock_guard hold(lock);
        bubbles.push_back(std::string(pane) + " " + std::string(mode_label(mode)));
      }
      // Called after the lock is let go, so what it does may reach these hooks again without a
      // deadlock.
      if (at_bubbles) at_bubbles();
    };
    bar.after = [this](std::string_view pane, bool paused) {
      std::lock_guard hold(lock);
      after.push_back(std::string(pane) + (paused ? " paused" : ""));
    };
    set_screen_bar(std::move(bar));
  }
  // The hooks hold `this`, so they are cleared before the object goes.
  ~BarSeen() { set_screen_bar({}); }
};

const std::string not_allowed =
    "The user did not allow Drive in this chat. Nothing was done. Do not try it another way; use Guide steps (say "
    "what to click) instead.";
const std::string stopped_text =
    "The user pressed Stop, so nothing was done and this chat is back to Dry run. Do not try again unless the user "
    "asks.";

}  // namespace

// Each call must send an opening item and a closing one with the same id, whether it works out or
// fails.
TEST(ScreenDo, OpensAndClosesItsStep) {
  ScopedEnv display("DISPLAY", nullptr);
  BarSeen bar;
  bar.install();
  // 254 characters with the spaces; the step's text below shows the spaces gone and the goal cut
  // to 200.
  const std::string long_goal = "  " + std::string(250, 'g') + "  ";
  struct Case {
    std::string name;
    std::optional<ScreenMode> mode;  // none: no look in the chat yet
    std::string lines, goal;
    std::string status, text;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"dry run, long goal", ScreenMode::DryRun, "click 10 10 \"Save\"",
       tools::screen_goal(json::object{{"goal", long_goal}}), "Planning on the screen",
       "Dry run: " + std::string(200, 'g'), std::nullopt},
      {"guide, empty goal", ScreenMode::Guide, "point 10 10", "", "Planning on the screen", "Guide: screen steps",
       std::nullopt},
      {"no look yet", std::nullopt, "click 1 1", "Click", "Planning on the screen", "Dry run: Click",
       "Look at the screen first: there is no screen picture in this chat yet."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chat chat("do-" + c.name);
    // Without a look the chat has no mode set, and the step's text falls back to Dry run.
    if (c.mode) give_look(chat.pane, *c.mode, false);
    auto out = chat.run(c.lines, c.goal);
    auto items = chat.items();
    ASSERT_GE(items.size(), 2u);
    const auto& first = items.front();
    EXPECT_EQ(text_of(first.at("status")), c.status);
    const std::string id(first.at("step").at("id").as_string());
    EXPECT_EQ(json::serialize(first.at("step")), json::serialize(json::object{{"id", id}, {"kind", "screen"}, {"text", c.text}}));
    const auto& last = items.back().at("step").as_object();
    EXPECT_EQ(text_of(last.at("id")), id);
    EXPECT_EQ(last.at("done"), true);
    if (c.failure) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), *c.failure);
      EXPECT_EQ(text_of(last.at("text")), "Screen: " + *c.failure);
    } else {
      ASSERT_TRUE(out) << out.error();
      // A step that worked closes without a text; a failed one gets "Screen: " and the reason, the
      // same reason the caller gets as the error.
      EXPECT_FALSE(last.contains("text"));
    }
    EXPECT_TRUE(chat.acted->empty()) << "nothing acts outside Drive";
    EXPECT_TRUE(chat.with("change").empty());
  }
  // No bubbles without a picture.
  EXPECT_EQ(bar.bubbles, (std::vector<std::string>{"do-dry run, long goal Dry run", "do-guide, empty goal Guide"}));
  // Three against two bubbles: the bar is also told of the end when the call failed for want of a
  // look.
  EXPECT_EQ(bar.after.size(), 3u);
}

TEST(ScreenDo, GuidePicturesAndTheBar) {
  ScopedEnv display("DISPLAY", nullptr);
  buzz::reset_bar_for_tests();
  // The real bar's hooks this time, not BarSeen, so the bubbles can be read from the bar's own
  // record.
  set_screen_bar(buzz::screen_bar());
  Chat chat("do-guide-pics");
  give_look(chat.pane, ScreenMode::Guide, false);
  buzz::bar_follow_screen(chat.pane);
  auto out = chat.run("point 100 100 \"File\"\nsay \"Open it\"\npoint 200 50", "open the menu");
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->report.starts_with("Guide mode: nothing was done"));
  // A copy, not a reference: items() returns a temporary that is gone at the end of this
  // statement.
  const auto last = chat.items().back().at("step").as_object();
  ASSERT_TRUE(last.contains("pics"));
  const auto& pics = last.at("pics").as_array();
  // Three lines but two pictures, as only the `point` lines make one. The first takes its name
  // from the quoted text and the second, having none, is called "Here".
  ASSERT_EQ(pics.size(), 2u);
  EXPECT_EQ(pics[0].at("name"), "File");
  EXPECT_EQ(pics[1].at("name"), "Here");
  for (const auto& p : pics) EXPECT_TRUE(std::filesystem::exists(std::string(p.at("path").as_string())));
  // The bar showed the two bubbles, and each finished line reached the step's output.
  {
    buzz::HeldBar held;
    EXPECT_EQ(held.record.bubbles.size(), 2u);
    EXPECT_FALSE(held.record.paused);
  }
  auto outs = chat.with("step");
  EXPECT_TRUE(std::any_of(outs.begin(), outs.end(), [](const json::object& n) { return n.at("step").as_object().contains("out"); }));

  // A picture that cannot be kept is left out of the list.
  std::vector<GuidePicture> two{{"Good", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0')}, {"Bad", "not a picture"}};
  auto kept = keep_guide_pictures(chat.data.path, two);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].at("name"), "Good");
  set_screen_bar({});
  buzz::reset_bar_for_tests();
}

TEST(ScreenDo, DriveRunsAtThePaceOfTheRealScreen) {
  ScopedEnv display("DISPLAY", nullptr);
  BarSeen bar;
  bar.install();
  Chat chat("do-drive-ok");
  // Drive is already allowed here, so the call goes straight to the run without a card.
  give_look(chat.pane, ScreenMode::Drive, true);
  const auto began = std::chrono::steady_clock::now();
  auto out = chat.run("press a\npress b\npress c", "three keys");
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(chat.with("change").empty()) << "no card once Drive is allowed";
  EXPECT_EQ(chat.items().front().at("status"), "Using the screen");
  EXPECT_TRUE(out->report.ends_with("Look at the screen again before the next step.\n"));
  // Each key press is two calls, one down and one up, so three lines make six.
  EXPECT_EQ(chat.acted->size(), 6u);
  // Three lines in at least 300 ms, or 100 ms a line on average. The recording hands take next to
  // no time, so the time comes from the pauses.
  EXPECT_GE(took, 300ms) << "the real screen's pace after each line";

  // Guide switched to Drive during the call: the step keeps Guide, the run finds Drive not allowed.
  Chat switched("do-switched");
  give_look(switched.pane, ScreenMode::Guide, false);
  // The mode changes between the opening of the step and the run. The step's text and the choice
  // not to ask come from Guide, but the run meets Drive without permission and refuses, so a mode
  // switch alone never lets it act.
  bar.at_bubbles = [&] { set_pane_screen(switched.pane, true, ScreenMode::Drive); };
  auto refused = switched.run("click 5 5", "");
  // The callback refers to `switched`, so it is dropped once that call is done.
  bar.at_bubbles = nullptr;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Drive is not approved in this chat.");
  EXPECT_EQ(switched.items().front().at("step").at("text"), "Guide: screen steps");
  EXPECT_TRUE(switched.acted->empty());
  EXPECT_TRUE(switched.with("change").empty());
}

TEST(ScreenDo, TheDriveCard) {
  ScopedEnv display("DISPLAY", nullptr);
  BarSeen bar;
  bar.install();
  std::vector<std::string> said;
  // Only the words matter here, so the pane is ignored.
  set_bar_say([&](std::string_view, std::string_view text) { said.emplace_back(text); });
  struct Case {
    std::string name;
    std::function<void(Chat&, const std::string& id, StopRef& call)> act;
    std::string outcome;  // empty: the run goes on
    std::string card_state;
    // Whether Drive is allowed in the chat afterwards, which is not the same as the card closing
    // as "done".
    bool drive_ok;
  };
  const Case cases[] = {
      {"allowed", [](Chat& c, const std::string& id, StopRef&) { tools::answer_card(*c.tools, id, "yes"); }, "",
       "done", true},
      {"refused", [](Chat& c, const std::string& id, StopRef&) { tools::answer_card(*c.tools, id, "no"); },
       "not allowed", "refused", false},
      {"Esc twice",
       [](Chat& c, const std::string&, StopRef&) {
         // Down, up, down makes two presses; without the release between them it would be one long
         // press. Each state is held for 80 ms so that the reader can see it.
         for (bool down : {true, false, true}) {
           c.input->keys(down ? std::vector<std::string>{"escape"} : std::vector<std::string>{});
           std::this_thread::sleep_for(80ms);
         }
       },
       "stopped", "refused", false},
      {"switched to Guide, then allowed",
       [](Chat& c, const std::string& id, StopRef&) {
         // The card is answered with a yes after the mode has changed. It closes as "done", but
         // the yes must not allow Drive, and the lines go on as a Guide run.
         set_pane_screen(c.pane, true, ScreenMode::Guide);
         tools::answer_card(*c.tools, id, "all");
       },
       "", "done", false},
      {"the chat's Stop", [](Chat& c, const std::string&, StopRef&) { c.turn->stop->signal(); }, "not allowed",
       "refused", false},
      {"the call given up", [](Chat&, const std::string&, StopRef& call) { call->signal(); }, "not allowed",
       "refused", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    said.clear();
    Chat chat("card-" + c.name);
    give_look(chat.pane, ScreenMode::Drive, false);
    StopRef call_stop = std::make_shared<StopHandle>();
    // The blank lines must not show up as rows on the card, and with an empty goal its heading is
    // "First lines".
    auto doing = chat.call("click 640 360 \"OK\"\n\n  \npress a", "", call_stop);
    const std::string id = chat.waiting_card();
    auto card = chat.with("change").at(0).at("change").as_object();
    EXPECT_EQ(card.at("state"), "waiting");
    EXPECT_EQ(json::serialize(card.at("diff")), R"([["@","First lines"],[" ","click 640 360 \"OK\""],[" ","press a"]])");
    EXPECT_EQ(doing.wait_for(100ms), std::future_status::timeout) << "it waits without a time limit";
    c.act(chat, id, call_stop);
    ASSERT_EQ(doing.wait_for(5s), std::future_status::ready);
    auto out = doing.get();
    // A refusal or a stop is a result with an outcome and a report for the agent, not an error, so
    // every case has a value here.
    ASSERT_TRUE(out) << out.error();
    auto cards = chat.with("change");
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(text_of(cards[1].at("change").at("state")), c.card_state);
    EXPECT_TRUE(cards[1].at("change").at("diff").is_null());
    {
      // The table is shared with the threads that wait on cards, so it is read under its lock.
      std::lock_guard hold(chat.tools->cards_lock);
      EXPECT_TRUE(chat.tools->waiting_cards.empty());
    }
    EXPECT_FALSE(chat.turn->rest_allowed.load()) << "a yes to this card only";
    EXPECT_EQ(drive_on(chat.pane), c.drive_ok);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said[0], "I need your OK first, to use your mouse and keyboard.");
    if (c.outcome.empty()) {
      EXPECT_FALSE(chat.with("step").empty());
      if (c.drive_ok) {
        // A click is a move and then the click itself, and the key press is down and up, which
        // makes four calls for two lines.
        EXPECT_EQ(*chat.acted, (std::vector<std::string>{"move_to 640 360", "click left 1", "key a down", "key a up"}));
      } else {
        EXPECT_TRUE(chat.acted->empty());
        EXPECT_TRUE(out->report.starts_with("Guide mode")) << out->report;
      }
      // What follows is only for the cases in which the run never started.
      continue;
    }
    EXPECT_EQ(out->outcome, c.outcome);
    EXPECT_EQ(out->report, c.outcome == "stopped" ? stopped_text : not_allowed);
    EXPECT_TRUE(chat.with("step").empty()) << "no step, no run";
    EXPECT_TRUE(chat.acted->empty());
    if (c.outcome == "stopped") {
      // A stop also takes the chat out of Drive, so a new call would only plan.
      EXPECT_EQ(screen_mode(chat.pane), ScreenMode::DryRun);
    }
    // A late answer does nothing.
    tools::answer_card(*chat.tools, id, "yes");
    EXPECT_FALSE(drive_on(chat.pane));
  }

  // Once allowed, the next Drive call in the chat asks no more.
  Chat again("card-again");
  give_look(again.pane, ScreenMode::Drive, false);
  auto first = again.call("press a", "Type a");
  tools::answer_card(*again.tools, again.waiting_card(), "yes");
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(first.get());
  // give_look writes the permission anew, so it is passed as true here; false would take back the
  // yes and the next call would ask again.
  give_look(again.pane, ScreenMode::Drive, true);
  ASSERT_TRUE(again.run("press b", "Type b"));
  // Both are from the first call, its waiting card and its closing one. A second question would
  // have added more.
  EXPECT_EQ(again.with("change").size(), 2u);
  // With a goal given, the goal is the card's heading in place of "First lines".
  EXPECT_EQ(json::serialize(again.with("change")[0].at("change").at("diff").at(0)), R"(["@","Type a"])");
  set_bar_say(nullptr);
}

TEST(ScreenDo, ForBuzz) {
  ScopedEnv display("DISPLAY", nullptr);
  auto app = std::make_shared<App>();
  Chat chat("buzz-pane");
  // Sharing the chat's tools is what lets the call find the running answer by its pane.
  app->tools = chat.tools;
  give_look(chat.pane, ScreenMode::DryRun, false);
  auto call = [&](std::string pane) {
    auto f = boost::asio::co_spawn(chat.io, screen_do_for_buzz(app, std::move(pane), "click 5 5", "  Press it  "),
                                   boost::asio::use_future);
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    return f.get();
  };
  // No answer is registered for the pane yet, so the call ends as "Stopped" before any step is
  // opened.
  auto none = call(chat.pane);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Stopped");
  EXPECT_TRUE(chat.items().empty());
  {
    std::lock_guard hold(chat.tools->panes_lock);
    // Registers the running answer under the pane's name, under the lock that guards the table;
    // the same call now goes through.
    chat.tools->panes[chat.pane] = chat.turn;
  }
  auto out = call(chat.pane);
  ASSERT_TRUE(out) << out.error();
  // No outcome means that the lines were run, here as a dry run. The goal's outer spaces are gone
  // from the step's text.
  EXPECT_FALSE(out->outcome);
  EXPECT_EQ(chat.items().front().at("step").at("text"), "Dry run: Press it");
}
