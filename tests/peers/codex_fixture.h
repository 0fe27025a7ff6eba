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

#include "engines/agents.h"
#include "engines/answer.h"
#include "engines/question.h"
#include "peer_support.h"
#include "shell/app_state.h"

using namespace corvella;
using namespace corvella::engines;
using namespace std::chrono_literals;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;

namespace {

const char* const two_pieces = R"({"turns":[{"text":["Hel","lo"],"usage":{"in":100,"out":20},"repeat":true}]})";

std::string provider_config(const std::string& url) {
  // The last three settings keep Codex off the network at start (its update check, plugin sync and
  // analytics), so it reaches only the fake.
  return "model = \"gpt-5.5\"\nmodel_provider = \"fake\"\ncheck_for_update_on_startup = false\n\n"
         "[model_providers.fake]\nname = \"fake\"\nbase_url = \"" + url +
         "/v1\"\nenv_key = \"OPENAI_API_KEY\"\nwire_api = \"responses\"\n"
         "[features]\nplugins = false\n[analytics]\nenabled = false\n";
}

class Codex : public ::testing::Test {
 protected:
  TempDir home, data, bin, run, codex_home, tmp;
  corvella::test::FakeModels fake{two_pieces};
  ScopedEnv path{"PATH", (bin.path.string() + ":/usr/bin:/bin").c_str()}, h{"HOME", home.path.c_str()},
      ch{"CODEX_HOME", codex_home.path.c_str()}, key{"OPENAI_API_KEY", "sk-dummy"}, t{"TMPDIR", tmp.path.c_str()},
      rt{"XDG_RUNTIME_DIR", run.path.c_str()}, x{"XDG_DATA_HOME", nullptr}, bus{"DBUS_SESSION_BUS_ADDRESS", nullptr},
      data_home{"CORVELLA_HOME", data.path.c_str()}, test{"CORVELLA_TEST", "1"}, api{"CORVELLA_TEST_API", fake.url().c_str()};
  Runtime runtime{4, 2};
  std::shared_ptr<App> app = std::make_shared<App>();
  std::mutex lock;
  std::vector<json::value> sent;
  std::vector<pid_t> started;  // every app-server the test saw, to be gone at its end

  void SetUp() override {
    if (!corvella::test::codex_bin(bin.path)) GTEST_SKIP() << "Codex is not installed (npm ci)";
    corvella::test::write_file(codex_home.path / "config.toml", provider_config(fake.url()));
    std::filesystem::create_directories(data.path / "pictures");
    app->store = std::make_shared<Store>(data.path);
    app->runtime = &runtime;
    app->tools = hub::start_tool_server(runtime.io(), data.path, nullptr).value();
    app->engines = std::make_shared<EngineState>();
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

  NewsFn sink() {
    return [this](const json::value& v) {
      std::lock_guard hold(lock);
      sent.push_back(v);
    };
  }
  std::vector<std::string> texts(std::string_view pane) {
    std::lock_guard hold(lock);
    std::vector<std::string> out;
    for (const auto& v : sent) {
      const json::value* news = member(v, "news");
      if (text_member(v, "pane") == pane && news)
        if (auto t = text_member(*news, "text")) out.emplace_back(*t);
    }
    return out;
  }
  std::future<json::object> ask(std::string pane, std::vector<std::string> chat) {
    Question q;
    q.pane = std::move(pane);
    q.pick = Pick{"codex", "gpt-5.5", std::nullopt, false};
    for (std::size_t i = 0; i < chat.size(); ++i)
      q.messages.push_back(Message{i % 2 ? "assistant" : "user", chat[i], std::nullopt, {}, {}});
    return asio::co_spawn(runtime.io(), answer_chat(app, sink(), std::move(q)), asio::use_future);
  }
  json::object wait(std::future<json::object> f) {
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no end within a minute";
      return json::object{{"error", "no end"}};
    }
    return f.get();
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
