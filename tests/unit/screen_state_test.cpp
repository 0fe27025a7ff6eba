/*
 * Drives the per-pane screen-help state directly, then through app commands, then through the tool
 * list that a chat's tool door offers. The pane table, the stop counter, the active runs and the
 * stop waiters are reached through free functions and outlive a single test, so the tests use pane
 * names of their own and drop those entries again. A stop raises the counter, turns a pane in
 * drive mode back to dry, marks listed runs as stopped and wakes coroutines waiting on the older
 * counter value. Exact JSON texts are compared, so key order and wording count as well as the
 * values.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/app_state.h"
#include "core/application.h"
#include "core/runtime.h"
#include "core/shell.h"
#include "far/far.h"
#include "hub/dispatch.h"
#include "page_calls.h"
#include "screen/mod.h"
#include "test_support.h"

using namespace corvella;
using namespace corvella::screen;
namespace asio = boost::asio;

namespace {

// Goes through with_existing_entry so that looking at a pane does not create it: for an absent
// pane the lambda does not run, out stays empty and the answer is "none". The keys stand in the
// same order as in the JSON of set_pane_screen, so one expected text serves both.
std::string pane_json(std::string_view pane) {
  std::string out;
  with_existing_entry(pane, [&](PaneScreen& e) {
    out = to_json(json::object{{"on", e.on}, {"mode", mode_name(e.mode)}, {"driveOk", e.drive_ok}});
  });
  return out.empty() ? "none" : out;
}

}  // namespace

// Each event in order, with the entry of each pane it leaves (a pane absent from the table reads
// "none"), the readers' answers and the stop counter as raised so far.
TEST(PaneScreenState, TransitionsAndTheStop) {
  // Unscoped on purpose of use: the trace below passes the event to std::to_string, which needs
  // the implicit conversion to a number (set is 0, forget is 3).
  enum Event { set, allow, stop, forget };
  // The fields on and mode are read for set alone; the other events carry fillers there.
  struct Step {
    Event event;
    const char* pane;
    bool on;
    ScreenMode mode;
    const char* want;  // the entry of `pane` after the event
    bool drive_on;
  };
  const char* off = R"({"on":false,"mode":"dry","driveOk":false})";
  // The rows share one state, so their order matters. An allowance takes hold only on a pane that
  // is on and in drive mode. Setting the same mode again keeps it, but a change to guide clears
  // it, and going back to drive starts at driveOk false. Switching off also resets the mode: the
  // row that sets off with Drive reads back as dry.
  const Step steps[] = {
      {allow, "t-a", false, ScreenMode::Drive, "none", false},  // no entry made by a refused allowance
      {set, "t-a", true, ScreenMode::Drive, R"({"on":true,"mode":"drive","driveOk":false})", false},
      {allow, "t-a", false, {}, R"({"on":true,"mode":"drive","driveOk":true})", true},
      {set, "t-a", true, ScreenMode::Drive, R"({"on":true,"mode":"drive","driveOk":true})", true},
      {set, "t-a", true, ScreenMode::Guide, R"({"on":true,"mode":"guide","driveOk":false})", false},
      {allow, "t-a", false, {}, R"({"on":true,"mode":"guide","driveOk":false})", false},
      {set, "t-a", true, ScreenMode::Drive, R"({"on":true,"mode":"drive","driveOk":false})", false},
      {set, "t-a", false, ScreenMode::Drive, off, false},
      {set, "t-b", true, ScreenMode::Guide, R"({"on":true,"mode":"guide","driveOk":false})", false},
      {set, "t-a", true, ScreenMode::Drive, R"({"on":true,"mode":"drive","driveOk":false})", false},
      {allow, "t-a", false, {}, R"({"on":true,"mode":"drive","driveOk":true})", true},
      {stop, "t-a", false, {}, R"({"on":true,"mode":"dry","driveOk":false})", false},
      {stop, "t-b", false, {}, R"({"on":true,"mode":"guide","driveOk":false})", false},
      {forget, "t-a", false, {}, "none", false},
      {forget, "t-never", false, {}, "none", false},
  };
  // Starts from the present value, not zero, because earlier tests in the same process may have
  // raised the counter.
  std::uint64_t counter = stop_counter_now();
  for (const auto& s : steps) {
    switch (s.event) {
      case set: {
        auto answer = to_json(set_pane_screen(s.pane, s.on, s.mode));
        EXPECT_EQ(answer, s.want) << s.pane;
        break;
      }
      case allow:
        allow_drive(s.pane);
        break;
      case stop:
        stop_everything();
        ++counter;
        break;
      case forget:
        forget_pane_screen(s.pane);
        break;
    }
    SCOPED_TRACE(std::string(s.pane) + " after event " + std::to_string(s.event));
    EXPECT_EQ(pane_json(s.pane), s.want);
    EXPECT_EQ(drive_on(s.pane), s.drive_on);
    EXPECT_EQ(stop_counter_now(), counter);
  }
  // The readers make no entry; screen_get's JSON does, with the defaults.
  EXPECT_FALSE(screen_on("t-c"));
  EXPECT_EQ(screen_mode("t-c"), ScreenMode::DryRun);
  EXPECT_FALSE(last_picture_geometry("t-c"));
  // Must come before pane_screen_json, which creates the entry; here it shows that the three reads
  // above did not.
  EXPECT_EQ(pane_json("t-c"), "none");
  EXPECT_EQ(to_json(pane_screen_json("t-c")), off);
  EXPECT_EQ(pane_json("t-c"), off);
  // t-a was forgotten by the table's own rows; t-b is still there from its last stop, which leaves
  // a guide pane as it was.
  forget_pane_screen("t-b");
  forget_pane_screen("t-c");
}

TEST(PaneScreenState, AStopMarksTheRunsInProgressAndWakesItsWaiters) {
  // Only a run still listed when the stop comes is marked; finished is taken off the list first to
  // show the difference.
  auto listed = std::make_shared<RunState>(1), finished = std::make_shared<RunState>(1);
  add_active_run(listed);
  add_active_run(finished);
  remove_active_run(finished);

  asio::io_context io;
  // Taken before the waits begin: a wait ends once the counter has moved past the value it was
  // given.
  std::uint64_t before = stop_counter_now();
  bool old_done = false, new_done = false, dropped_done = false;
  asio::co_spawn(io, wait_for_stop(before), [&](std::exception_ptr) { old_done = true; });
  // Dropped by a timer that wins the race: its wait must leave no listener behind.
  using namespace asio::experimental::awaitable_operators;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        // The operator || cancels the loser and waits for it to end. No stop comes within the 20
        // ms, so the timer wins, and dropped_done is set only after the cancelled wait has
        // unwound.
        co_await (wait_for_stop(before) || t.async_wait(asio::use_awaitable));
      },
      [&](std::exception_ptr) { dropped_done = true; });
  io.run_for(std::chrono::milliseconds(200));
  // An io_context that ran out of work stays stopped and would return at once from the next run;
  // restart clears that.
  io.restart();
  EXPECT_TRUE(dropped_done);
  EXPECT_FALSE(old_done);
  EXPECT_EQ(stop_waiters(), 1u);

  stop_everything();
  EXPECT_TRUE(listed->stopped);
  EXPECT_FALSE(finished->stopped);
  asio::co_spawn(io, wait_for_stop(stop_counter_now()), [&](std::exception_ptr) { new_done = true; });
  io.run_for(std::chrono::milliseconds(100));
  io.restart();
  EXPECT_TRUE(old_done);
  EXPECT_FALSE(new_done);  // begun with the new value, it waits for the next stop
  stop_everything();
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(new_done);
  EXPECT_EQ(stop_waiters(), 0u);
  remove_active_run(listed);
  EXPECT_EQ(active_run_count(), 0u);
}

namespace {

// Members are built in the order written, so runtime and shell exist before the Application that
// takes them. Destruction runs the other way: handle goes first and app last.
struct Commands : test::KeyHome {
  std::shared_ptr<App> app = std::make_shared<App>();
  Runtime runtime{2, 2};
  HeadlessShell shell;
  AppHandle handle = std::make_shared<Application>(shell, runtime, true);
  Commands() {
    test::make_app_state(*app, data.path);
    app->runtime = &runtime;
    handle->registry.put(app);
    handle->registry.put(std::make_shared<far::Far>());
  }
  // The destructor body runs before any member is destroyed, so the runtime is stopped while the
  // handle, shell and app still exist.
  ~Commands() { runtime.stop(); }
  // Folds success and refusal into one text, so a test compares a single string. The args must be
  // valid JSON, since value() throws on a parse error before anything is dispatched.
  std::string call(std::string name, std::string args) {
    auto r = test::dispatch_call(handle, std::move(name), parse_json(args).value(), std::chrono::seconds(10));
    return r ? to_json(*r) : "failed: " + r.error();
  }
};

}  // namespace

TEST(ScreenCommands, GetSetAndDrop) {
  Commands c;
  int warm_ups = 0;
  // The callback holds a reference to a local, so it has to be cleared before this test returns.
  set_warm_up([&] { ++warm_ups; });
  EXPECT_EQ(c.call("screen_get", R"({"pane":"c-1"})"), R"({"on":false,"mode":"dry","driveOk":false})");
  EXPECT_EQ(c.call("screen_set", R"({"pane":"c-1","on":true,"mode":"drive"})"),
            R"({"on":true,"mode":"drive","driveOk":false})");
  // Buzz's model warms up when screen help comes on, not when it stays on.
  EXPECT_EQ(c.call("screen_set", R"({"pane":"c-1","on":true,"mode":"drive"})"),
            R"({"on":true,"mode":"drive","driveOk":false})");
  EXPECT_EQ(warm_ups, 1);
  set_warm_up(nullptr);
  // A mode the reader does not know, or not a text, changes nothing.
  const std::pair<const char*, const char*> refused[] = {
      {R"("Drive")", "invalid args `mode` for command `screen_set`: unknown variant `Drive`, expected one of `dry`, "
                     "`guide`, `drive`"},
      {R"("auto")", "invalid args `mode` for command `screen_set`: unknown variant `auto`, expected one of `dry`, "
                    "`guide`, `drive`"},
      {"2", "invalid args `mode` for command `screen_set`: invalid type: integer `2`, expected a string"},
  };
  for (const auto& [mode, want] : refused) {
    // Asks for on false as well, so a command that applied part of its args before refusing the
    // mode would show in the entry checked next.
    EXPECT_EQ(c.call("screen_set", std::string(R"({"pane":"c-1","on":false,"mode":)") + mode + "}"),
              std::string("failed: ") + want);
    EXPECT_EQ(pane_json("c-1"), R"({"on":true,"mode":"drive","driveOk":false})");
  }
  EXPECT_EQ(c.call("drop_pane", R"({"pane":"c-1"})"), "null");
  EXPECT_EQ(pane_json("c-1"), "none");
  // Dropping a pane without an entry succeeds just like dropping a known one.
  EXPECT_EQ(c.call("drop_pane", R"({"pane":"c-never"})"), "null");
}

// The screen tools follow the chat's own while screen help is on, look_at_screen not for Gemini.
TEST(ScreenTools, OfferedWhileScreenHelpIsOn) {
  test::TempDir data, work;
  auto state = hub::make_tool_state(data.path, nullptr).value();
  // Opens a door for this kind of chat, takes the text after the last slash of its URL to find
  // that door again, and lists its tool names in order. It must be called after set_pane_screen,
  // as the list follows the pane's state at that time.
  auto names = [&](const char* kind) {
    std::string url = hub::open_tool_door(*state, "s-1", work.path, kind);
    auto list = hub::door_tool_list(*state, *hub::find_door(*state, url.substr(url.rfind('/') + 1)));
    std::vector<std::string> out;
    for (const auto& t : list) out.emplace_back(t.at("name").as_string());
    return out;
  };
  for (const char* kind : {"claude", "codex", "local", "gemini"}) {
    set_pane_screen("s-1", false, ScreenMode::DryRun);
    auto off = names(kind);
    set_pane_screen("s-1", true, ScreenMode::Guide);
    auto on = names(kind);
    // Built from the list seen with screen help off, so the chat's other tools need not be named
    // here. For gemini just screen_do is appended; for the rest look_at_screen comes before it.
    auto want = off;
    if (std::string(kind) != "gemini") want.emplace_back("look_at_screen");
    want.emplace_back("screen_do");
    EXPECT_EQ(on, want) << kind;
  }
  auto specs = screen_tool_specs("s-1", "claude");
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(to_json(specs[0]),
            R"({"name":"look_at_screen","description":"See the user's screen now: a picture of the screen the )"
            R"(pointer is on, at most 1280 pixels wide. Only sent again when the screen changed. Coordinates in )"
            R"(screen_do are pixels of this picture.","inputSchema":{"type":"object","properties":{"again":)"
            R"({"type":"boolean","description":"True to get the picture even when nothing changed."}},)"
            R"("required":[],"additionalProperties":false},"annotations":{"readOnlyHint":true}})");
  const auto& doing = specs[1].as_object();
  // Pins the length of the long description instead of its text, so an edit that changes the
  // length has to update this number.
  EXPECT_EQ(doing.at("description").as_string().size(), 643u);
  EXPECT_EQ(to_json(doing.at("inputSchema")),
            R"({"type":"object","properties":{"lines":{"type":"string","description":"The command lines, one )"
            R"(per line, at most 12."},"goal":{"type":"string","description":"What these lines do, in a few plain )"
            R"(words. The user sees it."}},"required":["lines","goal"],"additionalProperties":false})");
  EXPECT_EQ(to_json(doing.at("annotations")), R"({"readOnlyHint":false,"destructiveHint":true})");
  forget_pane_screen("s-1");
}
