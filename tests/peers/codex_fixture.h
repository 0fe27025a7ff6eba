#pragma once
// The real Codex app-server against the loopback fake of the model companies, for the peer tests: a
// fixture with a HOME, CODEX_HOME and data folder of its own, the answers' news, and the check that every
// app-server it saw has ended with the test.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/app_state.h"
#include "engines/agents.h"
#include "engines/answer.h"
#include "engines/question.h"
#include "peer_support.h"

using namespace corvella;
using namespace corvella::engines;
using namespace std::chrono_literals;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;

namespace {

using corvella::test::two_pieces;

class Codex : public ::testing::Test {
 protected:
  TempDir home, data, bin, run, codex_home, tmp;
  corvella::test::FakeModels fake{two_pieces};
  corvella::test::CodexEnv env{bin.path, home.path, codex_home.path, tmp.path, run.path};
  ScopedEnv data_home{"CORVELLA_HOME", data.path.c_str()}, test{"CORVELLA_TEST", "1"},
      api{"CORVELLA_TEST_API", fake.url().c_str()};
  Runtime runtime{4, 2};
  std::shared_ptr<App> app = std::make_shared<App>();
  corvella::test::NewsLog news;
  std::vector<pid_t> started;  // every app-server the test saw, to be gone at its end

  void SetUp() override {
    if (!corvella::test::codex_bin(bin.path)) GTEST_SKIP() << "Codex is not installed (npm ci)";
    corvella::test::write_file(codex_home.path / "config.toml", corvella::test::codex_config(fake.url()));
    corvella::test::start_app(*app, runtime, data.path);
  }
  void TearDown() override {
    note_servers();
    app.reset();
    // The app held the last references to the connections: their programs end with them.
    for (pid_t pid : started) {
      for (int i = 0; i < 200 && corvella::test::alive(pid); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_FALSE(corvella::test::alive(pid)) << "app-server " << pid << " outlived the test";
    }
  }
  void note_servers() {
    if (!app || !app->engines) return;
    std::lock_guard hold(app->engines->connections_lock);
    for (auto& [kind, c] : app->engines->agent_connections)
      if (std::find(started.begin(), started.end(), c->child->pid()) == started.end()) started.push_back(c->child->pid());
  }

  std::future<json::object> ask(std::string pane, const std::vector<std::string>& chat) {
    return asio::co_spawn(runtime.io(),
                          answer_chat(app, news.sink(),
                                      corvella::test::chat_question(std::move(pane), Pick{"codex", "gpt-5.5", std::nullopt, false}, chat)),
                          asio::use_future);
  }
  json::object wait(std::future<json::object> f) {
    return corvella::test::wait_or(std::move(f), 60s, json::object{{"error", "no end"}});
  }
  SessionRef session_of_pane(const std::string& pane, const std::string& kind = "codex") {
    std::lock_guard hold(app->engines->sessions_lock);
    auto it = app->engines->agent_sessions.find(std::pair{pane, kind});
    return it == app->engines->agent_sessions.end() ? nullptr : it->second;
  }
  std::vector<std::string> user_texts_of_last_request() {
    auto requests = fake.requests();
    std::vector<std::string> out;
    if (requests.empty()) return out;
    for (const auto& entry : requests.back().at("body").at("input").as_array())
      if (text_member(entry, "role") == "user") out.push_back(to_json(entry));
    return out;
  }
};

}  // namespace
