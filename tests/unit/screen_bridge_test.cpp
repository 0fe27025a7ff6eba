// Asking the user's OK for a screen step: the card's states against real answers through the cards'
// table, the stops that win over them, the chat's Stop as a pause, and the short texts of the cards and
// step bubbles.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "screen/bridge.h"
#include "test_support.h"
#include "tools/approval.h"

using namespace corvella;
using namespace corvella::screen;
using namespace std::chrono_literals;
using corvella::test::ScopedEnv;

// Each text sits on the edge of a limit or carries a line break, and the last part checks the
// exact JSON a card sends.
TEST(ScreenCards, ShortTextsAndRows) {
  // Sixty characters is the longest text left whole. Sixty-one become 57 plus three dots, so a cut
  // text is 60 long again.
  std::string sixty(60, 'x'), sixty_one(61, 'x');
  std::string wide;
  for (int i = 0; i < 61; ++i) wide += "é";
  EXPECT_EQ(short_text(sixty), sixty);
  EXPECT_EQ(short_text(sixty_one), std::string(57, 'x') + "...");
  // In UTF-8 each é takes two bytes, so the 57 characters kept are 114 bytes; a cut at byte 57
  // would split one of them.
  EXPECT_EQ(short_text(wide), wide.substr(0, std::size_t{57} * 2) + "...") << "characters, not bytes";
  EXPECT_EQ(short_text("a\nb"), "a b");
  // The line break turns into a space and counts as a character: 30 a's, the space and 26 b's make
  // 57, then come the dots.
  EXPECT_EQ(short_text(std::string(30, 'a') + "\n" + std::string(30, 'b')), std::string(30, 'a') + " " + std::string(26, 'b') + "...");

  EXPECT_EQ(name_label("Click", "Save"), "Click \"Save\"");
  EXPECT_EQ(name_label("Click", "   "), "Click here");
  EXPECT_EQ(name_label("Click", ""), "Click here");
  // A name of nothing but spaces counts as empty, but the spaces around a real name stay inside
  // the quotes.
  EXPECT_EQ(name_label("Type", " two\nlines "), "Type \" two lines \"");

  // Blank lines and the carriage return go, while the indent of a kept line stays. The row passed
  // in stays first, even when no line follows it.
  auto rows = card_rows(json::array{"@", "Lines"}, "click 1 1\r\n\n   \n  type \"a\"\nwait 5");
  EXPECT_EQ(json::serialize(rows), R"([["@","Lines"],[" ","click 1 1"],[" ","  type \"a\""],[" ","wait 5"]])");
  EXPECT_EQ(json::serialize(card_rows(json::array{"@", "x"}, "")), R"([["@","x"]])");

  hub::RunningTurn turn;
  json::value sent;
  // Each message overwrites the one before, so `sent` holds the latest card.
  turn.news = [&](const json::value& v) { sent = v; };
  drive_intro(turn, "c1", "waiting", card_rows(json::array{"@", "Lines"}, "click 1 1"));
  EXPECT_EQ(json::serialize(sent),
            R"({"change":{"id":"c1","file":"Use your mouse and keyboard","act":"screen","state":"waiting","note":"The AI moves the mouse and types for you in this chat, starting with the lines above. Corvella still asks before sending, deleting, paying or a password. Press Esc twice, or touch the mouse, to stop it.","diff":[["@","Lines"],[" ","click 1 1"]]}})");
  // A null for the rows still sends the "diff" key, with null in it.
  drive_intro(turn, "c1", "done", nullptr);
  EXPECT_EQ(sent.at("change").at("state"), "done");
  EXPECT_TRUE(sent.at("change").at("diff").is_null());
}

namespace {

// A chat's running answer that keeps the news it is sent.
struct FakeTurn {
  hub::TurnRef turn = std::make_shared<hub::RunningTurn>();
  hub::ToolStateRef tools = std::make_shared<hub::ToolState>();
  // The wait runs on a thread of its own while the test polls the cards, so both go through this
  // lock.
  std::mutex lock;
  std::vector<json::object> cards;
  FakeTurn() {
    // The hook keeps a bare `this`, so the FakeTurn has to outlive any wait that uses its turn.
    turn->news = [this](const json::value& v) {
      std::lock_guard hold(lock);
      cards.push_back(v.at("change").as_object());
    };
  }
  std::size_t count() {
    std::lock_guard hold(lock);
    return cards.size();
  }
  // Returns a copy, which stays valid after the lock is let go even if another card arrives.
  json::object card(std::size_t i) {
    std::lock_guard hold(lock);
    return cards.at(i);
  }
  // The stop count is read here, when the context is built. A stop_everything() after this moment
  // counts against the wait, even if the wait has not started yet.
  WaitContext context(StopRef run_stop = nullptr) {
    return WaitContext{"pane-ok", turn, std::move(run_stop), tools, stop_counter_now()};
  }
  // The card's id once the waiting card is out.
  std::string waiting_id() {
    // On a timeout this records a failure and gives back an empty id, since reading card 0 of an
    // empty list would throw.
    EXPECT_TRUE(test::eventually([&] { return count() >= 1; }));
    return count() ? std::string(card(0).at("id").as_string()) : std::string();
  }
};

}  // namespace

TEST(ScreenCards, OkCardAnswers) {
  ScopedEnv display("DISPLAY", nullptr);
  std::vector<std::string> said;
  set_bar_say([&](std::string_view pane, std::string_view text) { said.push_back(std::string(pane) + ": " + std::string(text)); });
  // The bar hears the wait start before the words and end before the card's answer is given back.
  set_ok_wait([&](std::string_view pane, bool waiting) { said.push_back(std::string(pane) + (waiting ? " waits" : " waited")); });
  struct Case {
    std::string answer;
    bool want;
  };
  // "always" and "all" let the step through just as "yes" does; the checks below show that they
  // leave no lasting permission behind.
  for (const auto& c : {Case{"yes", true}, Case{"no", false}, Case{"always", true}, Case{"all", true}}) {
    SCOPED_TRACE(c.answer);
    FakeTurn f;
    auto waiting = std::async(std::launch::async,
                              [&] { return wait_for_ok(f.context(), "click 5 5 \"Send\"", "it sends something"); });
    // The id is only known once the card is out, so the expected JSON is put together around it.
    std::string id = f.waiting_id();
    EXPECT_EQ(json::serialize(f.card(0)),
              R"({"id":")" + id +
                  R"(","file":"click 5 5 \"Send\"","act":"screen","state":"waiting","note":"Corvella asks because it sends something.","diff":[[" ","click 5 5 \"Send\""]]})");
    tools::answer_card(*f.tools, id, c.answer);
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), c.want);
    // One card that waits and one that closes it, with the same wait behind both; a third would
    // mean the step was asked or closed twice.
    ASSERT_EQ(f.count(), 2u);
    EXPECT_EQ(f.card(1).at("state"), c.want ? "done" : "refused");
    EXPECT_TRUE(f.card(1).at("diff").is_null());
    // Yes for this step only: nothing is remembered for later cards or for the answer's file changes.
    EXPECT_FALSE(f.turn->rest_allowed.load());
    EXPECT_TRUE(f.tools->always_answers.empty());
    EXPECT_TRUE(f.tools->waiting_cards.empty());
    // `said` has no lock of its own; it is read only after get() has returned, when the wait is
    // over.
    EXPECT_EQ(said, (std::vector<std::string>{"pane-ok waits", "pane-ok: I need your OK in Corvella for this step.",
                                              "pane-ok waited"}));
    // The list is compared as a whole, so every answer has to start with an empty one.
    said.clear();
  }
  // Both hooks refer to the local `said`, so they are taken out before it goes.
  set_bar_say(nullptr);
  set_ok_wait(nullptr);
}

TEST(ScreenCards, StopsWinOverAnswers) {
  ScopedEnv display("DISPLAY", nullptr);
  struct Case {
    std::string name;
    std::function<void(FakeTurn&, StopRef&, const std::string& id)> act;
  };
  // Each case ends the wait without a yes that counts, and all of them must give false and a
  // refused card.
  const Case cases[] = {
      {"the chat's Stop", [](FakeTurn& f, StopRef&, const std::string&) { f.turn->stop->signal(); }},
      {"the run's own stop", [](FakeTurn&, StopRef& run, const std::string&) { run->signal(); }},
      {"Esc twice, then Allow",
       [](FakeTurn& f, StopRef&, const std::string& id) {
         // The stop comes first and the yes right behind it, so the wait may find both; the stop
         // has to win.
         stop_everything();
         tools::answer_card(*f.tools, id, "yes");
       }},
      {"the answer channel dropped",
       [](FakeTurn& f, StopRef&, const std::string& id) {
         // Erasing the entry drops the channel the wait listens on, with no answer sent. That must
         // read as a no, not as a yes or an endless wait.
         std::lock_guard hold(f.tools->cards_lock);
         f.tools->waiting_cards.erase(id);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTurn f;
    StopRef run = std::make_shared<StopHandle>();
    // The context is built on the test's thread, as the lambda is made, so its stop count is older
    // than any stop the case triggers.
    auto waiting = std::async(std::launch::async, [&, ctx = f.context(run)] { return wait_for_ok(ctx, "press return", "it sends"); });
    std::string id = f.waiting_id();
    // It waits without a time limit until something happens.
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    c.act(f, run, id);
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    ASSERT_EQ(f.count(), 2u);
    EXPECT_EQ(f.card(1).at("state"), "refused");
    EXPECT_TRUE(f.tools->waiting_cards.empty());
  }
  // A stop before the wait began: no card waits at all, and no stop waiter is left.
  FakeTurn late;
  // The order matters: the context holds the count from before the stop, so the wait finds itself
  // already stopped. Built after the stop, it would hold the new count.
  WaitContext ctx = late.context();
  stop_everything();
  EXPECT_FALSE(wait_for_ok(ctx, "press return", "it sends"));
  // The single card arrives already refused; there was never one that the user could answer.
  ASSERT_EQ(late.count(), 1u);
  EXPECT_EQ(late.card(0).at("state"), "refused");
  EXPECT_EQ(stop_waiters(), 0u);
}

TEST(ScreenCards, TheChatsStopPausesTheRun) {
  // Round 0 signals the chat's Stop and round 1 the run's own; either alone has to halt the run.
  for (int which = 0; which < 2; ++which) {
    auto run = std::make_shared<RunState>(0);
    StopRef turn = std::make_shared<StopHandle>(), own = std::make_shared<StopHandle>();
    {
      TokenWatcher watch(turn, own, run);
      EXPECT_FALSE(run->halted);
      (which == 0 ? turn : own)->signal();
      // Checked straight after signal() with no waiting, so the watcher must have halted the run
      // by the time signal() returns.
      EXPECT_TRUE(run->halted);
      EXPECT_TRUE(run->touched);
    }
  }
  // Once the run is over, a Stop changes nothing.
  auto run = std::make_shared<RunState>(0);
  StopRef turn = std::make_shared<StopHandle>();
  { TokenWatcher watch(turn, nullptr, run); }
  turn->signal();
  EXPECT_FALSE(run->halted);
}
