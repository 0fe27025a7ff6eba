// The `models` command against the real Claude Code, Codex app-server and Gemini CLI talking to the
// loopback fake, which also stands in for a model server the user added; and against stand-ins that
// never answer or are missing.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/app_state.h"
#include "engines/agents.h"
#include "engines/models.h"
#include "local/servers.h"
#include "peer_support.h"

using namespace corvella;
using namespace corvella::engines;
using namespace std::chrono_literals;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

// The two names under "openai" are what the fake lists when it plays the added model server; they
// come back as the "local" group in the first test.
const char* const script = R"({"turns":[{"text":["Hi"],"usage":{"in":10,"out":2},"repeat":true}],
                               "models":{"openai":["llama-a","llama-b"]}})";

// The order of the members matters. The folders and the fake come first because the environment is
// built from their paths and address, and the runtime is made once that environment is set. At the
// end `app` goes before `runtime`, and the fake outlives both.
class Models : public ::testing::Test {
 protected:
  TempDir home, data, bin, run, codex_home, tmp;
  corvella::test::FakeModels fake{script};
  // `bin` comes first on PATH, so what a test puts there wins over a program of the same name in
  // /usr/bin. It starts empty, and a test that adds nothing gets the case of missing programs.
  ScopedEnv path{"PATH", (bin.path.string() + ":/usr/bin:/bin").c_str()}, h{"HOME", home.path.c_str()},
      base{"ANTHROPIC_BASE_URL", fake.url().c_str()}, akey{"ANTHROPIC_API_KEY", "sk-dummy"},
      quiet{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}, ch{"CODEX_HOME", codex_home.path.c_str()},
      okey{"OPENAI_API_KEY", "sk-dummy"}, t{"TMPDIR", tmp.path.c_str()}, gkey{"GEMINI_API_KEY", "dummy"},
      gbase{"GOOGLE_GEMINI_BASE_URL", fake.url().c_str()}, rt{"XDG_RUNTIME_DIR", run.path.c_str()},
      x{"XDG_DATA_HOME", nullptr}, bus{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  Runtime runtime{4, 2};
  std::shared_ptr<App> app = std::make_shared<App>();

  void SetUp() override {
    // Points Codex at the fake. It has to be in CODEX_HOME before a call starts the app-server.
    corvella::test::write_file(codex_home.path / "config.toml", corvella::test::codex_config(fake.url()));
    std::filesystem::create_directories(data.path / "pictures");
    app->store = std::make_shared<Store>(data.path);
    app->runtime = &runtime;
    app->engines = std::make_shared<EngineState>();
  }
  // Checks that dropping the app ends its agents. The process ids are collected first, because the
  // connections that know them go with the app.
  void TearDown() override {
    std::vector<pid_t> agents;
    if (app && app->engines) {
      // The guard ends with this block, before `app.reset()`, so the lock is not held while its
      // owner may be destroyed.
      std::lock_guard hold(app->engines->connections_lock);
      for (auto& [kind, c] : app->engines->agent_connections) agents.push_back(c->child->pid());
    }
    app.reset();
    for (pid_t pid : agents) {
      // Up to 300 waits of 10 ms, about 3 seconds for each agent, since a process may need a
      // moment to end.
      for (int i = 0; i < 300 && corvella::test::alive(pid); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_FALSE(corvella::test::alive(pid)) << "agent " << pid << " outlived the test";
    }
  }
  // Returns at once while the listing runs on the runtime's threads, so a test can have two under
  // way. `bound` is passed on to `models_body`; tests with silent agents give a short one.
  std::future<Result<json::value>> call(std::chrono::milliseconds bound = model_source_bound) {
    return asio::co_spawn(runtime.io(), models_body(app, bound), asio::use_future);
  }
  // The future is read only when it is ready, so a listing that hangs becomes a failed result
  // instead of a test that never ends.
  Result<json::value> wait(std::future<Result<json::value>> f) {
    if (f.wait_for(120s) != std::future_status::ready) return fail("no answer within 120 seconds");
    return f.get();
  }
  // A program on PATH that starts and never says a word.
  void silent(const std::string& name) {
    // `exec` lets sleep take over the shell's process, so ending that one process leaves no child
    // behind.
    corvella::test::write_file(bin.path / name, "#!/bin/sh\nexec sleep 600\n");
    std::filesystem::permissions(bin.path / name, std::filesystem::perms::owner_all);
  }
  // The group ids in order, with a space after each, the last one too: "claude codex gemini local
  // ".
  std::string ids(const json::value& list) {
    std::string out;
    for (const auto& g : list.as_array()) out += std::string(g.at("id").as_string()) + " ";
    return out;
  }
};

}  // namespace

TEST_F(Models, EveryAgentAndAServerAnswerInOrderWithTheirPlans) {
  if (!corvella::test::claude_bin(bin.path) || !corvella::test::codex_bin(bin.path) ||
      !corvella::test::gemini_bin(bin.path, "gemini-2.5-pro"))
    GTEST_SKIP() << "the agent programs are not installed (npm ci)";
  auto added = local::add_server(*app->store, "Box", fake.url(), "");
  ASSERT_TRUE(added) << added.error();
  // The server just added is the last in the returned list. Its id forms the first half of each
  // local model's id, as in "<server>#llama-a".
  std::string server = std::string(added->as_array().back().at("id").as_string());

  // Two calls at once both answer in full.
  auto first = call(), second = call();
  // Both calls are already running here; waiting for the first before starting the second would
  // not test them together.
  auto a = wait(std::move(first)), b = wait(std::move(second));
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  for (const auto* list : {&*a, &*b}) {
    ASSERT_EQ(ids(*list), "claude codex gemini local ") << to_json(*list);
    for (const auto& g : list->as_array()) {
      EXPECT_FALSE(g.as_object().contains("problem")) << to_json(g);
      EXPECT_TRUE(g.at("models").is_array()) << to_json(g);
    }
    const auto& groups = list->as_array();
    EXPECT_EQ(to_json(groups[0].at("name")) + to_json(groups[0].at("plan")), R"("Claude""Claude plan")");
    EXPECT_FALSE(groups[0].at("models").as_array().empty()) << "Claude Code lists its models at start-up";
    // With a model provider of its own, Codex still lists its built-in models.
    EXPECT_EQ(groups[1].at("plan"), "ChatGPT plan");
    EXPECT_FALSE(groups[1].at("models").as_array().empty()) << to_json(groups[1]);
    EXPECT_EQ(groups[2].at("plan"), "Google AI plan");
    EXPECT_FALSE(groups[2].at("models").as_array().empty()) << to_json(groups[2]);
    EXPECT_EQ(to_json(groups[3]), R"({"id":"local","name":"Local","models":[{"id":")" + server +
                                      R"(#llama-a","name":"llama-a","note":"On Box","server":"Box","levels":[],"level":null},)"
                                      R"({"id":")" + server + R"(#llama-b","name":"llama-b","note":"On Box","server":"Box","levels":[],"level":null}],"plan":""})");
    // An entry with the id "default" must not be passed on as a model.
    for (const auto& m : groups[0].at("models").as_array()) EXPECT_NE(m.at("id"), "default");
  }
  // The Google agent's connection keeps the session a listing opened, without holding itself through it.
  {
    // Taken in the order connections first, then the session kept by one of them.
    std::lock_guard hold(app->engines->connections_lock);
    auto& gemini = app->engines->agent_connections.at("gemini");
    std::lock_guard kept(gemini->kept_lock);
    ASSERT_TRUE(gemini->kept);
    EXPECT_FALSE(gemini->kept->id.empty());
    // A session that pointed back to its connection would keep it alive in a circle, and the agent
    // would still be running when TearDown looks.
    EXPECT_FALSE(gemini->kept->connection);
  }
  // Both places hold one of the two answers.
  auto stored = store_read(*app->store, "models");
  ASSERT_TRUE(stored);
  // Which call finishes last is not fixed, so either answer will do, here and in memory below.
  EXPECT_TRUE(*stored == *a || *stored == *b);
  std::lock_guard hold(app->models.lock);
  ASSERT_TRUE(app->models.models);
  EXPECT_TRUE(*app->models.models == *a || *app->models.models == *b);
}

TEST_F(Models, MissingProgramsShowTheirProblemWithTheStoredModels) {
  // Three kinds of stored group: Claude with models and a plan, Gemini without a model list, and
  // local with a model of a server that no longer exists. Codex has no stored group at all.
  ASSERT_TRUE(store_write(*app->store, "models", json::parse(R"([{"id":"claude","models":[{"id":"kept"}],"plan":"Max"},
      {"id":"gemini"},{"id":"local","models":[{"id":"old"}]}])")));
  auto list = wait(call());
  ASSERT_TRUE(list) << list.error();
  const auto& groups = list->as_array();
  ASSERT_EQ(ids(*list), "claude codex gemini local ");
  // The stored models are shown beside the problem, but the stored plan "Max" is not.
  EXPECT_EQ(to_json(groups[0].at("models")), R"([{"id":"kept"}])");
  EXPECT_TRUE(groups[0].as_object().contains("problem"));
  EXPECT_FALSE(groups[0].as_object().contains("plan"));
  // With nothing stored, the model list is empty and not absent.
  EXPECT_EQ(to_json(groups[1]), R"({"id":"codex","name":"ChatGPT","models":[],)"
                                R"("problem":"Codex is not installed on this computer. Install it, then try again."})");
  // The stored Gemini group had no "models", and that comes through as null, unlike the empty list
  // for Codex.
  EXPECT_TRUE(groups[2].at("models").is_null());
  // Local models are not filled in from the store: no server is added, so "old" disappears and
  // there is no problem to show.
  EXPECT_EQ(to_json(groups[3]), R"({"id":"local","name":"Local","models":[],"plan":""})");
}

TEST_F(Models, AnAgentThatNeverAnswersIsBoundedAndEndsWithTheTest) {
  // Codex is looked for as "codex" and the Google agent as "agy". Both start and stay silent, so
  // each has to run into the 2 second bound.
  silent("codex");
  silent("agy");
  auto started = Clock::now();
  auto list = wait(call(2s));
  ASSERT_TRUE(list) << list.error();
  EXPECT_LT(Clock::now() - started, 10s);
  const auto& groups = list->as_array();
  EXPECT_EQ(groups[1].at("problem"), "ChatGPT did not answer");
  EXPECT_EQ(groups[2].at("problem"), "Gemini did not answer");
}

TEST_F(Models, AnUnwritableSectionFailsAndKeepsTheLastList) {
  {
    // The block gives the lock back before the call below starts.
    std::lock_guard hold(app->models.lock);
    app->models.models = json::parse(R"(["before"])");
  }
  // A folder where the section's file belongs makes the write fail, even for a user whom file
  // permissions would not stop.
  std::filesystem::create_directories(section_path(data.path, "models"));
  auto list = wait(call(2s));
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().starts_with("Could not save: ")) << list.error();
  std::lock_guard hold(app->models.lock);
  // A list that could not be saved must not replace the one in memory either, or the two would
  // differ.
  EXPECT_EQ(to_json(*app->models.models), R"(["before"])");
}
