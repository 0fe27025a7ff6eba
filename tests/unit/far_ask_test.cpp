// The asking side of work on another computer, without a network: the run request the page's arguments
// make, the list of computers, answers that end before anything reaches the other computer, and a
// change listed for a computer that is no longer paired.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/app_state.h"
#include "core/application.h"
#include "far/far_ask.h"
#include "far/far_records.h"
#include "page_calls.h"
#include "test_support.h"
#include "tools/tool_state.h"

using namespace corvella;
using namespace corvella::far;
using namespace corvella::test;
using namespace std::chrono_literals;

namespace {

// Compared word for word in two places: as the "error" in the end of an answer and as the error of
// a refused "diff" or "undo".
constexpr const char* not_paired = "That computer is not paired any more. Pick where this chat works under the message box.";

// Members are built in the order they stand: the folder comes before everything that keeps files
// in it, and the shell and the runtime before the handle, which is made from both.
struct FarAsk : ::testing::Test {
  TempDir data;
  HeadlessShell shell;
  Runtime runtime{2, 2};
  std::shared_ptr<Application> handle = std::make_shared<Application>(shell, runtime, true);
  std::shared_ptr<App> app = std::make_shared<App>();
  std::shared_ptr<Far> far = std::make_shared<Far>();

  // The order matters: start_sync is given app->store, so the store has to be there first.
  // dispatch_call gets nothing but the handle, so app and far are put in its registry before a
  // test makes its first call.
  void SetUp() override {
    app->store = std::make_shared<Store>(data.path);
    app->runtime = &runtime;
    app->tools = hub::make_tool_state(data.path, nullptr).value();
    handle->registry.put(app);
    far->app = handle;
    far->sync = sync::start_sync(data.path, app->store);
    handle->registry.put(far);
  }
  Result<json::value> call(std::string name, json::value args) { return dispatch_call(handle, std::move(name), std::move(args), 10s); }
  // The end the pane's answer sent, once it came.
  std::optional<json::value> end_of(std::string_view pane) {
    // The call that starts an answer returns before its end is sent, so this looks again every 10
    // ms, up to 500 times, about 5 seconds. An empty result means that no end came in that time.
    for (int i = 0; i < 500; ++i) {
      for (const auto& s : shell.sent()) {
        // An event whose payload has no "pane" text gives an empty optional, which never equals
        // the wanted pane, so it is passed over like one for another pane.
        if (s.event != "reply" || text_member(s.payload, "pane") != std::optional<std::string_view>(pane)) continue;
        if (const auto* end = member(s.payload, "end")) return *end;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
};

TEST(FarAskRecord, RunRequestBodyKeepsItsOrderAndReadsOn) {
  struct Case {
    json::value on;
    std::string peer, run;
    bool resume;
    json::value run_value, folder;
  };
  // Wrong types are not turned into the right ones. With {"id": 5, "run": 7, "resume": "yes"} the
  // peer and run texts are empty and resume is false, yet the body still carries the run as the
  // number 7. A missing folder becomes null in the body.
  const Case cases[] = {
      {json::object{{"id", "a1"}, {"run", "r1"}, {"folder", "/w"}, {"resume", true}}, "a1", "r1", true, "r1", "/w"},
      {json::object{}, "", "", false, nullptr, nullptr},
      {json::object{{"id", 5}, {"run", 7}, {"resume", "yes"}}, "", "", false, 7, nullptr},
      {json::object{{"folder", nullptr}, {"resume", 1}}, "", "", false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto answer = far_answer_of(c.on, "p1", json::array{"claude"}, json::array{}, true, std::nullopt);
    EXPECT_EQ(answer.peer, c.peer) << to_json(c.on);
    EXPECT_EQ(answer.run, c.run) << to_json(c.on);
    EXPECT_EQ(answer.resume, c.resume) << to_json(c.on);
    const json::object body{{"run", c.run_value}, {"pane", "p1"}, {"pick", json::array{"claude"}}, {"messages", json::array{}},
                            {"use_key", true}, {"folder", c.folder}, {"approve", nullptr}};
    // Both sides are compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ(to_json(answer.body), to_json(body));
  }
  EXPECT_EQ(to_json(far_answer_of(json::object{}, "p", nullptr, nullptr, false, "auto").body.at("approve")), "\"auto\"");
}

TEST_F(FarAsk, ListsThisComputerAndThePairedOnesButNoPhone) {
  EXPECT_EQ(to_json(call("far_list", json::object{}).value().at("list")), "[]");
  {
    // The braces give the lock back before far_list is called below; a call that takes the same
    // lock would otherwise wait for this thread.
    std::lock_guard hold(far->sync->device_list_lock);
    sync::Peer phone, desk;
    phone.id = "ph", phone.name = "Phone", phone.kind = "browser", phone.os = "android";
    desk.id = "c1", desk.name = "Desk C", desk.kind = "computer", desk.os = "mac";
    // Both peers have an id, a name and an os; they differ in kind, and just the one of kind
    // "computer" is expected in the list.
    far->sync->device_list.peers = {phone, desk};
  }
  // The test does not choose this computer's id and name, so it reads them from the same sync
  // state. The os below is written out, so the expectation fits Linux.
  auto [id, name] = sync::this_device(*far->sync);
  const json::value want = json::object{{"me", json::object{{"id", id}, {"name", name}, {"os", "linux"}}},
                                        {"list", json::array{json::object{{"id", "c1"}, {"name", "Desk C"}, {"os", "mac"}}}}};
  EXPECT_EQ(to_json(call("far_list", json::object{}).value()), to_json(want));
}

// Answers that end before any request reaches another computer: the picture check comes first, and a
// computer that is not paired refuses the first call, which is no "notSent".
TEST_F(FarAsk, EndsBeforeAnythingIsSent) {
  auto pictures = data.path / "pictures";
  std::filesystem::create_directories(pictures);
  // This file exists and even lies in the data folder, but beside "pictures" and not in it, which
  // is enough for the answer to end with the picture error.
  auto outside = data.path / "elsewhere.png";
  std::ofstream(outside) << "png";
  std::ofstream(pictures / "in.png") << "png";
  const json::value gone = json::object{{"error", "A picture in this chat is not there any more"}};
  const json::value refused = json::object{{"error", not_paired}};
  auto with_files = [](json::array files) { return json::array{json::object{{"role", "user"}, {"files", std::move(files)}}}; };
  struct Case {
    json::value on;
    json::value messages;
    json::value end;
  };
  // Each row names an unpaired computer or none, so the end tells how far the answer got: `gone`
  // means it stopped at the pictures, `refused` that it passed them and failed at its first call.
  const Case cases[] = {
      {json::object{{"run", "r"}}, json::array{}, refused},
      {json::object{{"id", "gone"}, {"run", "r"}}, json::array{}, refused},
      {json::object{{"id", "gone"}, {"run", "r"}, {"resume", true}}, json::array{}, refused},
      {json::object{{"id", "gone"}}, with_files({json::object{{"path", outside.string()}}}), gone},
      {json::object{{"id", "gone"}}, with_files({json::object{{"path", ""}}}), gone},
      // A path that is not a text is left alone; one inside the pictures folder goes to "pic" first.
      {json::object{{"id", "gone"}}, with_files({json::object{{"path", 5}}}), refused},
      {json::object{{"id", "gone"}}, with_files({json::object{{"path", (pictures / "in.png").string()}}}), refused},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each row needs a pane of its own: end_of returns the first end it finds for a pane, and the
    // shell still lists the events of earlier rows.
    std::string pane = "p" + std::to_string(n++);
    json::object args{{"on", c.on}, {"pane", pane}, {"pick", nullptr}, {"messages", c.messages}, {"useKey", false}};
    // The call itself succeeds with null even when the answer fails; the failure is told by the
    // later "reply" event alone.
    EXPECT_EQ(to_json(call("far_ask", args).value()), "null");
    auto end = end_of(pane);
    ASSERT_TRUE(end) << pane;
    EXPECT_EQ(to_json(*end), to_json(c.end)) << pane;
    // This looks right after the end was seen, so the entry must be taken out before the end is
    // sent, or the check would depend on timing.
    std::lock_guard hold(far->work->away_answers_lock);
    EXPECT_FALSE(far->work->away_answers.contains(pane));
  }
  std::lock_guard hold(far->work->away_panes_lock);
  // "p1" is the second row, the first with an id. Unlike the entry in away_answers, the pane's
  // computer is still remembered after the refusal.
  EXPECT_EQ(far->work->away_panes.at("p1"), "gone");
}

TEST_F(FarAsk, ChangeOfAComputerNoLongerPairedIsAskedThereAndRefused) {
  // The calls below carry the change's id alone, so the computer to ask can come only from this
  // record.
  remember_card_computer(*app->store, "5b1f7c7e-0000-4000-8000-000000000001", "gone");
  for (const char* what : {"diff", "undo"}) {
    auto got = call(what, json::object{{"id", "5b1f7c7e-0000-4000-8000-000000000001"}});
    ASSERT_FALSE(got) << what;
    EXPECT_EQ(got.error(), not_paired) << what;
  }
}

}  // namespace
