// Waiting without leaving anything behind: a wait that ends forgets its listeners, however it ends,
// so a call that runs for hours and is waited for on every tick holds as many as a short one; and a
// pane's turns at its files follow each other without the table keeping every file ever written.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "hub/dispatch.h"
#include "test_support.h"
#include "tools/approval.h"
#include "tools/pane_tools.h"
#include "tools/run_tool.h"
#include "util/oneshot.h"

using namespace corvella;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// As a call's connection waits between its progress ticks: `ticks` waits that each run out.
asio::awaitable<int> wait_ticks(std::vector<std::shared_ptr<Ready>> items, int ticks) {
  int ran_out = 0;
  for (int i = 0; i < ticks; ++i) {
    auto waiting = first_ready(items, 1ms);
    if (!co_await std::move(waiting)) ++ran_out;
  }
  co_return ran_out;
}

asio::awaitable<std::optional<std::size_t>> wait_once(std::vector<std::shared_ptr<Ready>> items) {
  auto waiting = first_ready(std::move(items));
  co_return co_await std::move(waiting);
}

asio::awaitable<void> acquire(hub::FileTurnRef turn, std::shared_ptr<std::atomic<bool>> got) {
  auto taking = turn->acquire();
  co_await std::move(taking);
  *got = true;
}

}  // namespace

TEST(FirstReady, LeavesNoListenerBehindHoweverItEnds) {
  auto outcome = make_one_shot<int>();
  auto gone = make_one_shot<bool>();
  const std::vector<std::shared_ptr<Ready>> both{outcome, gone};
  {  // Every tick runs out.
    asio::io_context io;
    auto ticks = asio::co_spawn(io, wait_ticks(both, 50), asio::use_future);
    io.run();
    EXPECT_EQ(ticks.get(), 50);
    EXPECT_EQ(outcome->listeners(), 0u);
    EXPECT_EQ(gone->listeners(), 0u);
  }
  {  // The frame goes while it waits, as when the runtime stops.
    auto io = std::make_unique<asio::io_context>();
    asio::co_spawn(*io, wait_once(both), asio::detached);
    io->poll();
    EXPECT_EQ(outcome->listeners(), 1u);
    io.reset();
    EXPECT_EQ(outcome->listeners(), 0u);
    EXPECT_EQ(gone->listeners(), 0u);
  }
  {  // One of them comes.
    asio::io_context io;
    auto first = asio::co_spawn(io, wait_once(both), asio::use_future);
    io.poll();
    outcome->set(7);
    io.run();
    EXPECT_EQ(first.get(), std::optional<std::size_t>(0));
    EXPECT_EQ(gone->listeners(), 0u);
    EXPECT_EQ(outcome->listeners(), 0u);
  }
}

TEST(FileTurns, OnePaneAtOneFileWaitsItsTurnAndIdleFilesAreForgotten) {
  asio::io_context io;
  hub::FileTurns turns;
  auto settle = [&] {
    io.restart();
    io.poll();
  };
  auto take = [&](const char* pane, const char* file) {
    auto got = std::make_shared<std::atomic<bool>>(false);
    auto turn = turns.take(pane, file);
    asio::co_spawn(io, acquire(turn, got), asio::detached);
    settle();
    return std::pair{turn, got};
  };
  auto [first, first_got] = take("p1", "/w/a.txt");
  auto [second, second_got] = take("p1", "/w/a.txt");
  auto [other_pane, other_pane_got] = take("p2", "/w/a.txt");
  auto [other_file, other_file_got] = take("p1", "/w/b.txt");
  EXPECT_TRUE(*first_got);
  EXPECT_FALSE(*second_got) << "the pane's second change to the file went ahead of the first";
  EXPECT_TRUE(*other_pane_got);
  EXPECT_TRUE(*other_file_got);
  EXPECT_EQ(turns.size(), 3u);

  other_pane->release();
  other_file->release();
  EXPECT_EQ(turns.size(), 1u);
  first->release();
  settle();
  EXPECT_TRUE(*second_got);
  EXPECT_EQ(turns.size(), 1u) << "the file was forgotten while its next change held it";
  // Taken now, the file waits behind the change that holds it.
  auto [third, third_got] = take("p1", "/w/a.txt");
  EXPECT_FALSE(*third_got);
  second->release();
  settle();
  EXPECT_TRUE(*third_got);
  third->release();
  EXPECT_EQ(turns.size(), 0u);
  // And a file taken after it was forgotten is free at once.
  auto [again, again_got] = take("p1", "/w/a.txt");
  EXPECT_TRUE(*again_got);
  again->release();
  EXPECT_EQ(turns.size(), 0u);
}

namespace {

struct Pane {
  test::TempDir data, work_dir;
  fs::path work = fs::canonical(work_dir.path);
  hub::ToolStateRef state = hub::make_tool_state(data.path, nullptr).value();
  std::mutex lock;
  std::vector<json::value> news;

  hub::DoorRef answering(std::string_view mode, const char* kind) {
    tools::set_pane_approval(*state, "p1", mode, "Tidy the notes");
    tools::set_pane_tool_folder(*state, "p1", work, [this](const json::value& v) {
      std::lock_guard hold(lock);
      news.push_back(v);
    });
    std::string url = hub::open_tool_door(*state, "p1", work, kind);
    return hub::find_door(*state, url.substr(url.rfind('/') + 1));
  }
  std::string waiting_card_id() {
    std::lock_guard hold(lock);
    for (const auto& n : news)
      if (const json::value* c = member(n, "change"); c && text_member(*c, "state") == "waiting")
        return std::string(*text_member(*c, "id"));
    return {};
  }
};

std::string run(asio::io_context& io, asio::awaitable<tools::ToolResult> call) {
  auto f = asio::co_spawn(io, std::move(call), asio::use_future);
  io.restart();
  while (f.wait_for(0s) != std::future_status::ready && io.run_one_for(5s)) {
  }
  if (f.wait_for(0s) != std::future_status::ready) return "no answer";
  return f.get().text;
}

}  // namespace

TEST(LongCalls, ACallCollectedTicketAfterTicketKeepsItsListenersFlat) {
  Pane t;
  test::write_file(t.work / "notes.txt", "hello\n");
  auto door = t.answering("ask", "gemini");
  asio::io_context io;
  auto keep = asio::make_work_guard(io);
  const std::string later = "Call wait_for_user with ticket ";
  auto text = run(io, tools::run_tool_call(parse_json(R"({"path":"notes.txt","old_text":"hello","new_text":"bye"})").value(),
                                           "edit_file", t.state, door, nullptr, 5ms));
  ASSERT_NE(text.find(later), std::string::npos) << text;
  auto turn = tools::find_running_turn(*t.state, "p1", t.work);
  for (int i = 0; i < 30; ++i) {
    std::string ticket = text.substr(text.find(later) + later.size());
    text = run(io, tools::run_tool_call(parse_json(R"({"ticket":)" + ticket + "}").value(), "wait_for_user",
                                        t.state, door, nullptr, 5ms));
    ASSERT_NE(text.find(later), std::string::npos) << text;
    std::lock_guard hold(turn->tickets_lock);
    ASSERT_EQ(turn->tickets.size(), 1u);
    auto outcome = std::static_pointer_cast<OneShot<tools::ToolResult>>(turn->tickets.begin()->second.task);
    ASSERT_EQ(outcome->listeners(), 0u) << "after " << i + 1 << " waits";
  }
  tools::answer_card(*t.state, t.waiting_card_id(), "no");
  std::string ticket = text.substr(text.find(later) + later.size());
  text = run(io, tools::run_tool_call(parse_json(R"({"ticket":)" + ticket + "}").value(), "wait_for_user", t.state,
                                      door, nullptr, 5s));
  EXPECT_EQ(text, "The user refused this change. Nothing was written. Do not try it another way.");
  EXPECT_EQ(t.state->file_turns.size(), 0u);
}

TEST(FileTurns, FilesWrittenThroughTheToolsLeaveNoTurnBehind) {
  Pane t;
  auto door = t.answering("full", "claude");
  asio::io_context io;
  for (std::string file : {"a.txt", "b.txt", "c.txt"}) {
    json::value arguments = json::object{{"path", file}, {"text", "new"}};
    auto f = asio::co_spawn(io, hub::dispatch_tool_call("write_file", arguments, door, t.state), asio::use_future);
    io.restart();
    io.run();
    auto result = f.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->at(0).at("text").as_string(), "Done. Saved " + file + ".");
  }
  EXPECT_EQ(t.state->file_turns.size(), 0u);
}

// Blocking work runs on the blocking pool while the task waits, and the task goes on on its own strand:
// `within` drops an overrunning piece of work from that strand, which is only sound while nothing of the
// work runs anywhere else.
TEST(RunBlocking, TheTaskGoesOnOnItsOwnStrandAndGetsWhatTheWorkThrew) {
  Runtime runtime{4, 2};
  auto strand = asio::make_strand(runtime.io());
  auto task = [&]() -> asio::awaitable<std::set<std::string>> {
    std::set<std::string> seen;
    auto mark = [&](const char* what, bool want) {
      if (strand.running_in_this_thread() != want) seen.insert(what);
    };
    for (int i = 0; i < 50; ++i) {
      // Each awaitable named first: GCC destroys a temporary inside a co_await twice.
      auto counting = runtime.run_blocking([&] {
        mark("the work ran on the strand", false);
        return i;
      });
      int got = co_await std::move(counting);
      if (got != i) seen.insert("the wrong value came back");
      mark("a value's task left its strand", true);
      auto nothing = runtime.run_blocking([&] { mark("void work ran on the strand", false); });
      co_await std::move(nothing);
      mark("a void task left its strand", true);
    }
    // What the work owns is let go once, whichever way it went.
    auto owned = std::make_shared<std::string>("kept");
    auto copying = runtime.run_blocking([owned] { return *owned; });
    std::string copy = co_await std::move(copying);
    auto looking = runtime.run_blocking([owned] { (void)owned->size(); });
    co_await std::move(looking);
    if (copy != "kept" || owned.use_count() != 1) seen.insert("the work's own things were not let go once");
    try {
      auto failing = runtime.run_blocking([]() -> int { throw std::runtime_error("the disk went away"); });
      co_await std::move(failing);
      seen.insert("nothing was thrown");
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) != "the disk went away") seen.insert(e.what());
    }
    mark("the task left its strand after a throw", true);
    co_return seen;
  };
  auto done = asio::co_spawn(strand, task(), asio::use_future);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(done.get(), std::set<std::string>{});
}
