// Questions answered over the Agent Client Protocol: by the real Gemini CLI against the loopback fake,
// and by a small scripted agent (tests/fakes/acp_agent.mjs) for what only the Google agent sends.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "engines/agents.h"
#include "engines/answer.h"
#include "engines/question.h"
#include "peer_support.h"
#include "shell/app_state.h"
#include "store/usage.h"

using namespace corvella;
using namespace corvella::engines;
using namespace std::chrono_literals;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;

namespace {

const char* const two_pieces = R"({"turns":[{"text":["Hel","lo"],"usage":{"in":100,"out":20},"repeat":true}]})";

class AgentPane : public ::testing::Test {
 protected:
  TempDir home, data, bin, run;
  corvella::test::FakeModels fake{two_pieces};
  ScopedEnv path{"PATH", (bin.path.string() + ":/usr/bin:/bin").c_str()}, h{"HOME", home.path.c_str()},
      key{"GEMINI_API_KEY", "dummy"}, base{"GOOGLE_GEMINI_BASE_URL", fake.url().c_str()},
      trust{"GEMINI_CLI_TRUST_WORKSPACE", "true"}, rt{"XDG_RUNTIME_DIR", run.path.c_str()}, x{"XDG_DATA_HOME", nullptr},
      bus{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  Runtime runtime{4, 2};
  std::shared_ptr<App> app = std::make_shared<App>();
  std::mutex lock;
  std::vector<json::value> sent;
  pid_t agent = 0;

  void start_app() {
    std::filesystem::create_directories(data.path / "pictures");
    app->store = std::make_shared<Store>(data.path);
    app->runtime = &runtime;
    app->tools = hub::start_tool_server(runtime.io(), data.path, nullptr).value();
    app->engines = std::make_shared<EngineState>();
  }
  void TearDown() override {
    if (app && app->engines) {
      std::lock_guard hold(app->engines->connections_lock);
      if (auto it = app->engines->agent_connections.find("gemini"); it != app->engines->agent_connections.end())
        agent = it->second->child->pid();
    }
    app.reset();
    if (agent == 0) return;
    for (int i = 0; i < 200 && corvella::test::alive(agent); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(corvella::test::alive(agent)) << "the agent outlived the test";
  }

  std::vector<json::value> news(std::string_view pane) {
    std::lock_guard hold(lock);
    std::vector<json::value> out;
    for (const auto& v : sent)
      if (const json::value* n = member(v, "news"); n && text_member(v, "pane") == pane) out.push_back(*n);
    return out;
  }
  std::string text(std::string_view pane) {
    std::string out;
    for (const auto& n : news(pane))
      if (auto t = text_member(n, "text")) out += *t;
    return out;
  }
  std::future<json::object> ask(std::string pane, std::string question, std::string model) {
    Question q;
    q.pane = std::move(pane);
    q.pick = Pick{"gemini", std::move(model), std::nullopt, false};
    q.messages.push_back(Message{"user", std::move(question), std::nullopt, {}, {}});
    NewsFn sink = [this](const json::value& v) {
      std::lock_guard hold(lock);
      sent.push_back(v);
    };
    return asio::co_spawn(runtime.io(), answer_chat(app, sink, std::move(q)), asio::use_future);
  }
  json::object wait(std::future<json::object> f) {
    if (f.wait_for(90s) != std::future_status::ready) {
      ADD_FAILURE() << "no end within 90 seconds";
      return json::object{{"error", "no end"}};
    }
    return f.get();
  }
};

class ScriptedAgent : public AgentPane {
 protected:
  void SetUp() override {
    if (corvella::test::node_program().empty()) GTEST_SKIP() << "no node";
    corvella::test::write_file(bin.path / "agy", "#!/bin/sh\nexec '" + corvella::test::node_program().string() + "' '" +
                                                     (corvella::test::source_dir() / "tests/fakes/acp_agent.mjs").string() +
                                                     "' \"$@\"\n");
    std::filesystem::permissions(bin.path / "agy", std::filesystem::perms::owner_all);
    start_app();
  }
};

class Gemini : public AgentPane {
 protected:
  void SetUp() override {
    if (!corvella::test::gemini_bin(bin.path, "gemini-2.5-pro")) GTEST_SKIP() << "the Gemini CLI is not installed (npm ci)";
    start_app();
  }
};

}  // namespace

TEST_F(ScriptedAgent, OnlyOurOwnServersCallIsAllowedOnceAndFileRequestsAreRefused) {
  EXPECT_EQ(to_json(wait(ask("p1", "check permissions", "agent-pro"))), "{}");
  EXPECT_EQ(text("p1"), "own:once-42\nother:no-13\nfs:refused\n");
  // The prompt result's token counts were booked.
  auto ledger = read_usage_ledger(*app->store);
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0].at("kind"), "gemini");
  EXPECT_EQ(ledger[0].at("in"), 30);
  EXPECT_EQ(ledger[0].at("out"), 7);
}

TEST_F(ScriptedAgent, ATaskToolCallShowsItsSteps) {
  EXPECT_EQ(to_json(wait(ask("p1", "show steps", "agent-pro"))), "{}");
  bool shown = false;
  for (const auto& n : news("p1")) {
    if (text_member(n, "status") != "Working") continue;
    shown = true;
    EXPECT_EQ(to_json(n.at("plan")),
              R"([{"text":"Look","state":"completed"},{"text":"Write","state":"pending"}])");
  }
  EXPECT_TRUE(shown);
}

TEST_F(ScriptedAgent, AStopCancelsTheSessionAndStillBooksWhatItSpent) {
  auto end = ask("p1", "hang on", "agent-pro");
  for (int i = 0; i < 1000 && text("p1").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(text("p1"), "Thinking");
  auto t0 = std::chrono::steady_clock::now();
  stop_pane(*app, "p1");
  EXPECT_EQ(to_json(wait(std::move(end))), R"({"error":"Stopped"})");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  // The agent ends its prompt on session/cancel, and the usage it reports then is booked.
  for (int i = 0; i < 300 && read_usage_ledger(*app->store).empty(); ++i) std::this_thread::sleep_for(10ms);
  auto ledger = read_usage_ledger(*app->store);
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0].at("out"), 7);
}

TEST_F(Gemini, AQuestionStreamsAndEnds) {
  EXPECT_EQ(to_json(wait(ask("p1", "Say hello", "gemini-2.5-pro"))), "{}");
  EXPECT_EQ(text("p1"), "Hello");
  auto ledger = read_usage_ledger(*app->store);
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0].at("model"), "gemini-2.5-pro");
}

TEST_F(Gemini, AStopSendsSessionCancel) {
  fake.script(R"({"turns":[{"text":["one ","two ","three"],"piece_delay_ms":5000}]})");
  auto end = ask("p1", "Take your time", "gemini-2.5-pro");
  for (int i = 0; i < 6000 && text("p1").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(text("p1").empty());
  stop_pane(*app, "p1");
  EXPECT_EQ(to_json(wait(std::move(end))), R"({"error":"Stopped"})");
  // Cancelled, the agent lets go of the model's stream, and the session answers the next question.
  for (int i = 0; i < 500 && fake.closed_early() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fake.closed_early(), 1u);
  fake.script(two_pieces);
  sent.clear();
  EXPECT_EQ(to_json(wait(ask("p1", "Again", "gemini-2.5-pro"))), "{}");
}
