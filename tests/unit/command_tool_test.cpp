// run_command through the real dispatcher with real bash in a temporary folder: names only from the
// user's list, the card and the lasting yes, the report, the step, the folder's one-at-a-time queue,
// stops and the time limit.
#include <gtest/gtest.h>

#include <condition_variable>
#include <random>
#include <thread>

#include "hub/dispatch.h"
#include "rules/commands.h"
#include "test_support.h"
#include "tools/approval.h"
#include "tools/command_tool.h"
#include "tools/pane_tools.h"
#include "util/process.h"

using namespace corvella;
namespace fs = std::filesystem;
using corvella::test::read_file;
using corvella::test::TempDir;
using corvella::test::write_file;
using namespace std::chrono_literals;

namespace {

// The same words answer a missing name, a name of the wrong type, a switched-off entry and an
// unknown one, so the model cannot tell from them that a name exists but is off.
constexpr const char* no_command = "There is no command with that name. Only the user can add one.";
// The answer for a call that is stopped before its command starts. A command already running ends
// with "The user stopped it" instead, and as a failure.
constexpr const char* stopped = "The user stopped this answer. Nothing was written.";

// Calls run on the runner thread while the test waits on its own thread, so what both touch, news
// above all, is used under lock. work is canonical, so a link inside the temporary path cannot
// give the folder a second spelling.
struct Fixture {
  TempDir data, work_dir;
  fs::path work = fs::canonical(work_dir.path);
  hub::ToolStateRef state = hub::make_tool_state(data.path, nullptr).value();
  asio::io_context io;
  // Without the guard io.run() would return at once for lack of work, and a call started later
  // would never run.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  // The thread starts while the fixture is still being built, before lock and news exist. It has
  // nothing to do until start() hands it a call, so no test may post work earlier.
  std::thread runner{[this] { io.run(); }};
  std::mutex lock;
  std::condition_variable changed;
  std::vector<json::value> news;

  // The thread has to be joined before any member goes, since destroying a joinable std::thread
  // ends the program. stop() drops whatever is still queued, so a call left waiting by a failed
  // test does not hold up the join.
  ~Fixture() {
    guard.reset();
    io.stop();
    runner.join();
  }

  // Replaces the whole list of the folder, which is how a test edits a command halfway through a
  // call. A failed ASSERT leaves only this helper, not the test that called it.
  void commands(std::string_view list) {
    auto saved = rules::set_command_list(*state->commands, work, parse_json(list).value().as_array());
    ASSERT_TRUE(saved) << saved.error();
  }
  // Sets the pane's mode and its folder first and opens the door last. Each notice is copied and
  // tagged with its pane, then kept under lock, because it can arrive on the runner thread.
  hub::DoorRef answering(std::string_view mode, const std::string& pane = "p1") {
    tools::set_pane_approval(*state, pane, mode, "Run the tests");
    tools::set_pane_tool_folder(*state, pane, work, [this, pane](const json::value& v) {
      std::lock_guard hold(lock);
      json::value tagged = v;
      tagged.as_object()["pane"] = pane;
      news.push_back(std::move(tagged));
      changed.notify_all();
    });
    std::string url = hub::open_tool_door(*state, pane, work, "claude");
    // The door's key is what follows the last slash: a URL ending in "/abc" gives "abc".
    return hub::find_door(*state, url.substr(url.rfind('/') + 1));
  }
  std::future<Result<json::array>> start(hub::DoorRef door, const std::string& args) {
    return asio::co_spawn(io, hub::dispatch_tool_call("run_command", parse_json(args).value(), door, state, nullptr),
                          asio::use_future);
  }
  // A call that hangs gives "no answer" and so fails a comparison instead of blocking the suite.
  // Failures get the prefix "failed: ", which sets them apart from refusals sent as ordinary text.
  // get() empties the future, so use this once for each call.
  static std::string text(std::future<Result<json::array>>& f, std::chrono::seconds limit = 20s) {
    if (f.wait_for(limit) != std::future_status::ready) return "no answer";
    auto r = f.get();
    if (!r) return "failed: " + r.error();
    return std::string(r->at(0).at("text").as_string());
  }
  std::string call(hub::DoorRef door, const std::string& args) {
    auto f = start(std::move(door), args);
    return text(f);
  }
  // Returns copies in order of arrival, so a test can go on reading them while more news comes in.
  std::vector<json::object> items(std::string_view key) {
    std::lock_guard hold(lock);
    std::vector<json::object> out;
    for (const auto& n : news)
      if (const json::value* c = member(n, key)) out.push_back(c->as_object());
    return out;
  }
  json::object waiting_card(std::size_t nth = 0) { return test::waiting_card_in(lock, changed, news, nth); }
  void clear() {
    std::lock_guard hold(lock);
    news.clear();
  }
};

std::string id_of(const json::object& card) { return std::string(card.at("id").as_string()); }

}  // namespace

// Full mode asks nobody, so only the lookup of the name can refuse here. The cases are no name, a
// number, a switched-off entry, another letter case, and the command line itself given as a name.
TEST(CommandTool, OnlyASwitchedOnNameOfTheListRuns) {
  Fixture t;
  t.commands(R"([{"name":"test","run":"echo ran > ran.txt"},{"name":"off","run":"echo ran > ran.txt","on":false}])");
  auto door = t.answering("full");
  for (const char* args : {R"({})", R"({"name":7})", R"({"name":"off"})", R"({"name":"Test"})",
                           R"({"name":"echo ran > ran.txt"})"}) {
    EXPECT_EQ(t.call(door, args), std::string("failed: ") + no_command) << args;
  }
  // No card and no step means the call was refused before it reached the approval or the run.
  EXPECT_TRUE(t.items("change").empty());
  EXPECT_TRUE(t.items("step").empty());
  EXPECT_FALSE(fs::exists(t.work / "ran.txt"));
}

TEST(CommandTool, AYesOnTheCardIsKeptUntilTheLineOrItsScriptChanges) {
  Fixture t;
  write_file(t.work / "check.sh", "echo checking\nexit 2\n");
  t.commands(R"([{"name":"check","run":"bash check.sh"}])");
  auto door = t.answering("ask");

  // start() and not call(), because the answer comes only after the card is answered further down.
  auto first = t.start(door, R"({"name":"check"})");
  auto card = t.waiting_card();
  ASSERT_FALSE(card.empty());
  EXPECT_EQ(to_json(card), R"({"id":")" + id_of(card) +
                               R"(","file":"check","act":"run","state":"waiting","again":false,"diff":[[" ","bash check.sh"]],"who":null})");
  // "always" both lets this call run and saves the yes that the next call relies on.
  tools::answer_card(*t.state, id_of(card), "always");
  std::string report = Fixture::text(first);
  EXPECT_EQ(report, "Exit code 2, after 0 seconds.\nchecking\n");  // a report, not a failure
  auto cards = t.items("change");
  // The card is sent twice under one id, first waiting and then done; the second time its diff is
  // null.
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(to_json(cards[1]), R"({"id":")" + id_of(card) +
                                   R"(","file":"check","act":"run","state":"done","again":false,"diff":null,"who":null})");
  auto steps = t.items("step");
  // The first step notice has the kind and the name, the second the outcome and the last output
  // lines without their final newline.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(to_json(steps[0]), R"({"id":")" + std::string(steps[0].at("id").as_string()) + R"(","kind":"run","text":"check"})");
  EXPECT_EQ(steps[1].at("text"), "check: it ended with error 2");
  EXPECT_EQ(steps[1].at("out"), "checking");

  // The next call runs at once: the run step is its only news.
  t.clear();
  // The pane still asks in this mode, so a run without a card can only come from the saved yes.
  EXPECT_EQ(t.call(door, R"({"name":"check"})"), "Exit code 2, after 0 seconds.\nchecking\n");
  EXPECT_TRUE(t.items("change").empty());
  EXPECT_EQ(t.items("step").size(), 2u);

  // One byte of the script changed: the card is back, saying so, and the reviewer would be told.
  write_file(t.work / "check.sh", "echo checking\nexit 3\n");
  t.clear();
  auto again = t.start(door, R"({"name":"check"})");
  auto second = t.waiting_card();
  ASSERT_FALSE(second.empty());
  // The new script is exactly as long as the old one, 2 having become 3, and the command line is
  // the same, so neither the size nor the line could have shown the change.
  EXPECT_EQ(second.at("again"), true);
  tools::answer_card(*t.state, id_of(second), "no");
  // A refusal is an ordinary answer without "failed: ", worded so that the model does not look for
  // a way round it.
  EXPECT_EQ(Fixture::text(again), "The user refused this command. It did not run. Do not try it another way.");
  EXPECT_TRUE(t.items("step").empty());
}

TEST(CommandTool, FullModeRunsWithoutAWaitingCardAndSavesNothing) {
  Fixture t;
  t.commands(R"([{"name":"quiet","run":"true"}])");
  auto door = t.answering("full");
  EXPECT_EQ(t.call(door, R"({"name":"quiet"})"), "Exit code 0, after 0 seconds.\n(no output)");
  auto cards = t.items("change");
  // Nobody is asked, yet one card is still sent, already done, so the user can see what ran and
  // why.
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].at("state"), "done");
  EXPECT_EQ(cards[0].at("who"), "Full access: ran without asking");
  EXPECT_EQ(to_json(cards[0].at("diff")), "null");
  EXPECT_EQ(t.items("step").back().at("out"), "");
  EXPECT_EQ(read_file(t.state->commands_file).find("\"ok\""), std::string::npos);
}

TEST(CommandTool, ACommandEditedWhileItsCardWaitsDoesNotRun) {
  Fixture t;
  t.commands(R"([{"name":"test","run":"echo ran > ran.txt"}])");
  auto door = t.answering("ask");
  auto call = t.start(door, R"({"name":"test"})");
  auto card = t.waiting_card();
  ASSERT_FALSE(card.empty());
  // The card on screen shows the old line, so a yes to it must not cover this one. The line is
  // therefore compared again after the answer.
  t.commands(R"([{"name":"test","run":"echo other > ran.txt"}])");
  tools::answer_card(*t.state, id_of(card), "yes");
  EXPECT_EQ(Fixture::text(call), "The command changed while the user was deciding, so it did not run. Call it again.");
  EXPECT_EQ(t.items("change").back().at("state"), "stale");
  // Both lines write to ran.txt, so its absence shows that neither the old nor the new one ran.
  EXPECT_FALSE(fs::exists(t.work / "ran.txt"));
}

TEST(CommandTool, ALongOutputReportsItsEndAndTheStepItsLastLines) {
  Fixture t;
  // Prints 20000 lines of one digit and a newline, 40000 bytes in all, far more than the 12001 the
  // report keeps below its heading.
  t.commands(R"([{"name":"many","run":"for i in $(seq 20000); do echo $((i % 10)); done"}])");
  auto door = t.answering("full");
  std::string report = t.call(door, R"({"name":"many"})");
  ASSERT_TRUE(report.starts_with("Exit code 0, after ")) << report.substr(0, 80);
  std::string body = report.substr(report.find('\n') + 1);
  EXPECT_NE(report.find(" Only the end of the output:\n"), std::string::npos);
  EXPECT_EQ(body.size(), 12001u);
  EXPECT_TRUE(body.ends_with("7\n8\n9\n0\n"));
  // These are 14 lines, from i = 19987, which prints 7, to i = 20000, which prints 0.
  EXPECT_EQ(t.items("step").back().at("out"), "7\n8\n9\n0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n0");
}

TEST(CommandTool, TheOutputBufferStaysBoundedAndProgressIsPaced) {
  std::vector<json::value> sent;
  tools::CommandProgress progress{std::chrono::steady_clock::now(), [&](const json::value& v) { sent.push_back(v); }, "file1"};
  std::string output;
  // 20000 pieces of 9 letters come to at least 180000 bytes, so the buffer has to be cut several
  // times. The upper bound is checked after each piece, the lower one at the end, so a cut may not
  // throw away nearly everything.
  for (int i = 0; i < 20000; ++i) {
    tools::append_command_output(output, progress, std::string(9, 'a' + i % 26));
    EXPECT_LE(output.size(), 60000u);
  }
  EXPECT_GE(output.size(), 30000u);
  EXPECT_TRUE(sent.empty());  // all within 0.7 s of the start
  // Moving the last sending back by a second has the effect of waiting past the 0.7 s, without a
  // sleep.
  progress.last -= 1s;
  tools::append_command_output(output, progress, "last");
  ASSERT_EQ(sent.size(), 1u);
  // No piece holds a newline, so the one before "last" was put in by the code under test.
  EXPECT_TRUE(std::string(sent[0].at("step").at("out").as_string()).ends_with("\nlast"));
  EXPECT_EQ(tools::last_lines(" \n\t"), "");
  EXPECT_EQ(tools::last_lines("a\r\nb\n\n"), "a\nb");
}

TEST(CommandTool, TwoPanesInOneFolderRunOneAfterTheOther) {
  Fixture t;
  t.commands(R"([{"name":"slow","run":"echo start >> log.txt; sleep 0.4; echo end >> log.txt"}])");
  auto a = t.answering("full", "p1"), b = t.answering("full", "p2");
  auto first = t.start(a, R"({"name":"slow"})");
  auto second = t.start(b, R"({"name":"slow"})");
  EXPECT_TRUE(Fixture::text(first).starts_with("Exit code 0"));
  EXPECT_TRUE(Fixture::text(second).starts_with("Exit code 0"));
  // Runs that overlapped would give start, start, end, end. Which pane goes first does not matter,
  // as both write the same two lines.
  EXPECT_EQ(read_file(t.work / "log.txt"), "start\nend\nstart\nend\n");
}

TEST(CommandTool, AStopWhileQueuedEndsOnlyThatCall) {
  Fixture t;
  t.commands(R"([{"name":"slow","run":"sleep 0.8; echo done"}])");
  auto a = t.answering("full", "p1"), b = t.answering("full", "p2");
  auto first = t.start(a, R"({"name":"slow"})");
  // The pauses fix the order: the first call has the folder after 200 ms, the second is queued by
  // 300 ms, and the 0.8 s sleep is still running when p2 is stopped.
  std::this_thread::sleep_for(200ms);
  auto second = t.start(b, R"({"name":"slow"})");
  std::this_thread::sleep_for(100ms);
  tools::forget_pane_tools(*t.state, "p2");
  EXPECT_EQ(Fixture::text(second, 2s), stopped);
  std::string report = Fixture::text(first);
  EXPECT_TRUE(report.starts_with("Exit code 0, after ") && report.ends_with(" seconds.\ndone\n")) << report;
}

TEST(CommandTool, TheTimeLimitAndAStopEndTheRunAsFailures) {
  Fixture t;
  static std::mt19937_64 random{std::random_device{}()};
  // The random fraction makes the sleep's argument unique, so the search below cannot find a sleep
  // that belongs to another program or test run.
  std::string seconds = "3600." + std::to_string(random() % 1000000000);
  // One sleep stays in the background of the shell, the other gets a session of its own through
  // setsid. A signal to the shell's process group would miss the second, yet both have to be gone
  // afterwards.
  t.commands(R"([{"name":"hang","run":"sleep )" + seconds + R"( & setsid sleep )" + seconds + R"(; wait"}])");
  auto door = t.answering("full");
  auto turn = tools::find_running_turn(*t.state, "p1", t.work);
  ASSERT_TRUE(turn);
  // Calls run_command directly, as the dispatcher offers no way to pass a limit. The message still
  // says 30 minutes because its wording does not follow the 300 ms given here.
  auto limited = asio::co_spawn(t.io, tools::run_command("hang", door, turn, t.state, nullptr, {300ms}), asio::use_future);
  ASSERT_EQ(limited.wait_for(10s), std::future_status::ready);
  auto result = limited.get();
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.text, "It ran longer than 30 minutes, so it was ended");
  EXPECT_EQ(t.items("step").back().at("text"), "hang: It ran longer than 30 minutes, so it was ended");
  EXPECT_EQ(t.items("step").back().at("out"), "");
  const fs::path pgrep = find_program("pgrep").value_or("/usr/bin/pgrep");
  // The pattern [s]leep matches "sleep" but not its own spelling, so the shell that runs the
  // probe, whose command line holds the pattern, is not counted as a survivor.
  std::string probe = pgrep.string() + " -f '[s]leep " + seconds + "' >/dev/null";
  // pgrep returns 0 while it finds a match. The processes get up to 100 rounds of 20 ms, about 2
  // s, to disappear.
  for (int i = 0; i < 100 && std::system(probe.c_str()) == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(std::system(probe.c_str()), 0);

  auto call = t.start(door, R"({"name":"hang"})");
  // Gives the command time to start, so that the stop meets a running process and not a queued
  // call.
  std::this_thread::sleep_for(300ms);
  tools::forget_pane_tools(*t.state, "p1");
  EXPECT_EQ(Fixture::text(call, 5s), "failed: The user stopped it");
}

TEST(CommandTool, TheDoorListsTheNamesAndTheReviewerIsToldWhatChanged) {
  Fixture t;
  write_file(t.work / "check.sh", "echo v1\n");
  t.commands(R"([{"name":"check","run":"bash check.sh"},{"name":"hidden","run":"true","on":false}])");
  auto door = t.answering("auto");
  // The model is offered only the names that are switched on, so "hidden" must not be in the enum.
  std::string listed = to_json(hub::door_tool_list(*t.state, *door));
  EXPECT_NE(listed.find(R"("enum":["check"])"), std::string::npos) << listed;

  // An earlier yes, then the script changed: the reviewer hears of the change, and its yes runs the
  // command without saving anything.
  ASSERT_TRUE(rules::save_command_yes(*t.state->commands, t.work, "check", rules::command_fingerprint(t.work, "bash check.sh")));
  // The saved fingerprint was taken while the script said v1, so from here on it no longer
  // matches.
  write_file(t.work / "check.sh", "echo v2\n");
  std::vector<std::string> prompts;
  // The box is filled before it is returned, so the call finds its verdict waiting, and the prompt
  // is kept for the checks below.
  t.state->review = [&prompts](std::string prompt) {
    prompts.push_back(std::move(prompt));
    auto box = make_one_shot<Result<std::string>>();
    box->set(std::string(R"({"allow":true,"why":"runs the tests"})"));
    return box;
  };
  EXPECT_EQ(t.call(door, R"({"name":"check"})"), "Exit code 0, after 0 seconds.\nv2\n");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_NE(prompts[0].find("The action: Run the command \"check\"\n<<<\n(This command, or a script it runs, changed since "
                            "the user last allowed it.)\nbash check.sh\n>>>"),
            std::string::npos)
      << prompts[0];
  auto cards = t.items("change");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].at("state"), "done");
  EXPECT_EQ(cards[0].at("again"), true);
  EXPECT_EQ(cards[0].at("who"), "Approved for you: runs the tests");
  // The saved yes still belongs to v1, and the approval given for this one run did not renew it.
  EXPECT_EQ(to_json(rules::command_list_for_page(*t.state->commands, t.work).at(0).at("allowed")), "false");
}

TEST(CommandTool, ASlowCommandSendsItsLastLinesWhileItRuns) {
  Fixture t;
  t.commands(R"([{"name":"slow","run":"for i in 1 2 3 4; do echo line $i; sleep 0.3; done"}])");
  auto door = t.answering("full");
  std::string report = t.call(door, R"({"name":"slow"})");
  EXPECT_TRUE(report.starts_with("Exit code 0, after ") && report.ends_with(" seconds.\nline 1\nline 2\nline 3\nline 4\n")) << report;
  // With lines at about 0, 0.3, 0.6 and 0.9 s, the first sending past 0.7 s falls near the third
  // or fourth line. The next would be due after 1.4 s, when the command, which takes about 1.2 s,
  // has ended.
  std::vector<std::string> progress;
  // The starting notice has "kind" and the final one "done"; what has neither was sent during the
  // run.
  for (const auto& s : t.items("step"))
    if (!s.contains("kind") && !s.contains("done")) progress.emplace_back(s.at("out").as_string());
  // Lines come every 0.3 s and progress at most every 0.7 s: once, with the third or fourth line, and
  // with every line so far.
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_TRUE(progress[0] == "line 1\nline 2\nline 3" || progress[0] == "line 1\nline 2\nline 3\nline 4") << progress[0];
}
