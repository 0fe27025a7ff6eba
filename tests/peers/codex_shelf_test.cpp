// A thread that the real Codex app-server made against the loopback fake: listed by `shelf` "codex"
// under the loose chats (this app-server has no projects) with its folder, and opened oldest first.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/app_state.h"
#include "engines/agents.h"
#include "peer_support.h"
#include "shelf/commands.h"
#include "shelf/open_chat.h"

using namespace corvella;
using namespace std::chrono_literals;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;

namespace {

// Runs thread calls straight on the shared app-server connection and shelf reads through the app,
// both blocking the test thread while the coroutines run on the runtime's threads.
class CodexShelf : public ::testing::Test {
 protected:
  // Declared first because the later members read these paths in their initialisers and are
  // destroyed before them.
  TempDir home, data, bin, run, codex_home, tmp, project;
  corvella::test::FakeModels fake{R"({"turns":[{"text":["Forty","-two."],"repeat":true}]})"};
  corvella::test::CodexEnv env{bin.path, home.path, codex_home.path, tmp.path, run.path};
  ScopedEnv data_home{"CORVELLA_HOME", data.path.c_str()};
  Runtime runtime{4, 2};
  std::shared_ptr<App> app = std::make_shared<App>();

  void SetUp() override {
    // A skip leaves SetUp here with the store and engines unset; the test body is then not run,
    // but TearDown still is.
    if (!corvella::test::codex_bin(bin.path)) GTEST_SKIP() << "Codex is not installed (npm ci)";
    corvella::test::write_file(codex_home.path / "config.toml", corvella::test::codex_config(fake.url()));
    app->store = std::make_shared<Store>(data.path);
    app->runtime = &runtime;
    app->engines = std::make_shared<engines::EngineState>();
  }
  void TearDown() override { app.reset(); }

  // Blocks until the coroutine ends: a timeout becomes an error result, while an exception thrown
  // inside the coroutine is rethrown by get().
  template <class Task>
  Result<json::value> wait(Task task) {
    auto f = asio::co_spawn(runtime.io(), std::move(task), asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) return fail("no answer within a minute");
    return f.get();
  }
  Result<json::value> ask(std::string method, json::value params) {
    // The coroutine reads `this` through the lambda object, a temporary that lives only until this
    // full expression ends, so the call and the wait must stay in one statement.
    auto c = wait([this]() -> asio::awaitable<Result<json::value>> {
      auto connecting = engines::shelf_agent_connection(app, "codex");
      auto got = co_await std::move(connecting);
      if (!got) co_return fail(got.error());
      co_return json::value(nullptr);
    }());
    if (!c) return c;
    engines::ConnectionRef connection;
    {
      // The lock covers only the copy of the reference, not the request that follows; at() relies
      // on the connection having been opened just above.
      std::lock_guard hold(app->engines->connections_lock);
      connection = app->engines->agent_connections.at("codex");
    }
    return wait(engines::rpc_request(connection, std::move(method), std::move(params)));
  }
};

}  // namespace

TEST_F(CodexShelf, ARealThreadIsListedAndOpens) {
  // Made canonical because the listed folder is compared with it as exact text, and a symlink in
  // the temporary path would differ.
  const std::string folder = std::filesystem::canonical(project.path).string();
  auto started = ask("thread/start", json::object{{"cwd", folder}, {"approvalPolicy", "never"}, {"sandbox", "read-only"}});
  ASSERT_TRUE(started) << started.error();
  const std::string thread(started->at("thread").at("id").as_string());
  auto turn = ask("turn/start", json::object{{"threadId", thread},
                                             {"input", json::array{json::object{{"type", "text"}, {"text", "What is six times seven?"}}}}});
  ASSERT_TRUE(turn) << turn.error();

  // The reply to turn/start does not mean the answer is complete, so the thread is reopened every
  // 100 ms until it holds both question and answer.
  Result<json::value> opened = fail("not opened");
  for (int i = 0; i < 300; ++i) {
    opened = wait(shelf::open_chat(app, "codex", thread, 40));
    if (opened && opened->at("messages").as_array().size() == 2) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(opened) << opened.error();
  // The two streamed pieces, "Forty" and "-two.", must come back as one message.
  EXPECT_EQ(to_json(*opened), R"({"messages":[{"role":"user","text":"What is six times seven?","model":null},)"
                              R"({"role":"assistant","text":"Forty-two.","model":null}],"more":false})");

  Result<json::value> listed = fail("not listed");
  // Points into `listed`, so the loop must stop once it is set: another assignment to `listed`
  // would leave it dangling.
  const json::value* found = nullptr;
  for (int i = 0; i < 100 && !found; ++i) {
    listed = wait(shelf::list_shelf(app, "codex"));
    ASSERT_TRUE(listed) << listed.error();
    for (const auto& g : listed->at("groups").as_array())
      for (const auto& c : g.at("chats").as_array())
        if (text_member(c, "id") == std::string_view(thread)) found = &c;
    if (!found) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(found) << to_json(*listed);
  EXPECT_EQ(text_member(*found, "folder"), std::string_view(folder));
  EXPECT_EQ(found->at("title"), "What is six times seven?");
  EXPECT_EQ(listed->at("groups").as_array().back().at("id"), "chats");
}
