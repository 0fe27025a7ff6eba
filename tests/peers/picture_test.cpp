// Pictures made for a chat by the agents' own picture tools, through stand-ins of the Codex app-server
// and of the Google agent (tests/fakes/picture_agents.mjs), which the real programs only run signed in.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "core/app_state.h"
#include "engines/agents.h"
#include "engines/buzz_process.h"
#include "engines/picture_turn.h"
#include "engines/rpc.h"
#include "peer_support.h"
#include "tools/pictures.h"
#include "tools/readers.h"

using namespace corvella;
using namespace corvella::engines;
using namespace std::chrono_literals;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;
namespace fs = std::filesystem;

namespace {

class Pictures : public ::testing::Test {
 protected:
  TempDir home, data, bin, codex_home, work, outside;
  ScopedEnv path{"PATH", (bin.path.string() + ":/usr/bin:/bin").c_str()}, h{"HOME", home.path.c_str()},
      ch{"CODEX_HOME", codex_home.path.c_str()}, data_home{"CORVELLA_HOME", data.path.c_str()},
      log{"PICTURE_LOG", (data.path / "agents.jsonl").c_str()},
      canary{"PICTURE_CANARY", (outside.path / "secret.png").c_str()};
  std::optional<ScopedEnv> mode;
  Runtime runtime{4, 2};
  std::shared_ptr<App> app = std::make_shared<App>();
  std::mutex lock;
  std::vector<json::value> news;

  void SetUp() override {
    if (corvella::test::node_program().empty()) GTEST_SKIP() << "no node";
    corvella::test::start_app(*app, runtime, data.path);
    corvella::test::write_file(outside.path / "secret.png", "the user's own file, never to be sent");
  }
  void TearDown() override { app.reset(); }

  // The stand-in as the program of that name ("codex" or "agy").
  void agent(const std::string& name) { corvella::test::node_stand_in(bin.path, name, "picture_agents.mjs"); }
  void picture_mode(const char* m) { mode.emplace("PICTURE_MODE", m); }
  // A codex picture turn whose caller leaves while the stand-in's turn hangs (in `m`): the turn ends
  // there, and the stand-in is asked to interrupt it.
  void leave_a_turn(const char* m) {
    agent("codex");
    picture_mode(m);
    hub::PictureAsk ask{"p1", "A dot", {}, work.path, {}};
    StopRef gone = ask.gone;
    auto f = asio::co_spawn(runtime.io(), make_picture_turn(app, std::move(ask)), asio::use_future);
    for (int i = 0; i < 3000 && requests("turn/start").empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(requests("turn/start").size(), 1u);
    gone->signal();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(f.get());
    for (int i = 0; i < 500 && requests("turn/interrupt").empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(requests("turn/interrupt").size(), 1u);
  }

  Result<std::string> make(hub::PictureAsk ask) {
    ask.news = [this](const json::value& v) {
      std::lock_guard hold(lock);
      news.push_back(v);
    };
    auto f = asio::co_spawn(runtime.io(), make_picture_turn(app, std::move(ask)), asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no picture within a minute";
      return fail("no end");
    }
    return f.get();
  }
  std::vector<json::value> requests(std::string_view method) {
    std::vector<json::value> out;
    std::ifstream in(data.path / "agents.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line);
      if (text_member(v, "method") == method) out.push_back(v);
    }
    return out;
  }
  std::vector<std::string> statuses() {
    std::lock_guard hold(lock);
    std::vector<std::string> out;
    for (const auto& v : news)
      if (auto s = text_member(v, "status")) out.emplace_back(*s);
    return out;
  }
  json::value last_news() {
    std::lock_guard hold(lock);
    return news.empty() ? json::value() : news.back();
  }
};

}  // namespace

TEST_F(Pictures, CodexMakesItFromTheChatsOwnPicturesAndTheGoogleAgentIsNotAsked) {
  agent("codex");
  agent("agy");
  picture_mode("saved");
  // The chat's two pictures and a picture outside every folder the request may read.
  auto first = tools::store_picture_bytes(data.path / "pictures", corvella::test::read_file(corvella::test::source_dir() / "ui/icon.png"));
  ASSERT_TRUE(first);
  corvella::test::write_file(work.path / "b.png", corvella::test::read_file(corvella::test::source_dir() / "ui/icon-light.png"));
  corvella::test::write_file(outside.path / "c.png", corvella::test::read_file(corvella::test::source_dir() / "ui/icon.png"));
  app->engines->chat_pictures["p1"] = {first->path, (work.path / "b.png").string()};
  std::string description(100, 'x');
  description.replace(0, 5, "A fox");

  auto made = make({"p1", description, {"", (outside.path / "c.png").string()}, work.path, {}});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(fs::path(*made).parent_path(), data.path / "pictures");
  EXPECT_EQ(tools::picture_mime_from_bytes(corvella::test::read_file(*made)), "image/png");
  EXPECT_EQ(app->engines->chat_pictures["p1"].back(), *made);

  // The ChatGPT model with "sol" that is no orchestrator, at its low level, told the description whole,
  // with the two readable pictures and not the outside one.
  auto turns = requests("turn/start");
  ASSERT_EQ(turns.size(), 1u);
  const json::value& params = turns[0].at("params");
  EXPECT_EQ(params.at("model"), "gpt-9-sol");
  EXPECT_EQ(params.at("effort"), "low");
  const json::array& input = params.at("input").as_array();
  EXPECT_EQ(input[0].at("text"), json::value("Make exactly one picture with your built-in picture tool. Work from the attached "
                                             "pictures. Follow this description word for word:\n<<<\n" + description +
                                             "\n>>>\nAnswer with one word when it is there."));
  ASSERT_EQ(input.size(), 3u);
  EXPECT_EQ(input[1].at("path"), json::value(first->path));
  EXPECT_EQ(input[2].at("path"), json::value((work.path / "b.png").string()));
  EXPECT_TRUE(requests("session/prompt").empty());

  EXPECT_EQ(statuses(), std::vector<std::string>{"Making the picture with ChatGPT"});
  json::value end = last_news();
  const json::value& picture = end.at("made");
  EXPECT_EQ(picture.at("path"), json::value(*made));
  EXPECT_EQ(picture.at("image"), "image/png");
  EXPECT_EQ(picture.at("name"), json::value(description.substr(0, 60)));
  EXPECT_EQ(end.at("step").at("done"), true);
  EXPECT_FALSE(end.as_object().contains("new_picture"));
}

TEST_F(Pictures, AReportedFileOutsideTheAgentsFoldersIsNeverReadAndTheDataIsKept) {
  agent("codex");
  picture_mode("outside");
  auto made = make({"p1", "A dot", {}, work.path, {}});
  // The canary is no picture: had it been read, nothing could have been kept.
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(tools::picture_mime_from_bytes(corvella::test::read_file(*made)), "image/png");
}

TEST_F(Pictures, WithoutCodexTheGoogleAgentsBrainPictureIsFound) {
  agent("agy");
  picture_mode("saved");
  auto made = make({"p1", "A dot", {}, work.path, {}});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(tools::picture_mime_from_bytes(corvella::test::read_file(*made)), "image/png");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Making the picture with ChatGPT", "Making the picture with Gemini"}));
  // The neon model was set on the session; the half-written picture was not taken.
  auto models = requests("session/set_model");
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].at("params").at("modelId"), "gemini-9-neon");
  EXPECT_EQ(last_news().at("made").at("name"), "A dot");
}

TEST_F(Pictures, WhenNoEngineGivesAPictureTheLastFailureIsSaid) {
  // Neither program: the Google agent's sentence is the last.
  auto missing = make({"p1", "A dot", {}, work.path, {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "The picture was not made: The Google tool (agy) is not installed on this computer. Install it, then try again.");
  EXPECT_EQ(to_json(last_news().at("step").at("done")), "true");

  agent("codex");
  agent("agy");
  picture_mode("none");
  auto none = make({"p2", "A dot", {}, work.path, {}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "The picture was not made: No picture came back");
}

TEST_F(Pictures, ACallerThatLeavesEndsTheAgentsTurnOnTheServer) { leave_a_turn("hang"); }

// The session whose interrupt is still unanswered when the application goes holds its connection, which
// holds it until the answer: both are let go with the application all the same.
TEST_F(Pictures, AnInterruptStillUnansweredWhenTheApplicationGoesHoldsNothing) {
  leave_a_turn("deaf");
  if (HasFatalFailure()) return;
  std::weak_ptr<AgentConnection> connection;
  {
    std::lock_guard hold(app->engines->connections_lock);
    ASSERT_TRUE(app->engines->agent_connections.contains("codex"));
    connection = app->engines->agent_connections.at("codex");
  }
  app.reset();
  EXPECT_TRUE(connection.expired()) << "the connection and its lingering session outlived the application";
}

// A request the program never answers, waiting when the application ends its agent programs, fails
// then with the closed tool's sentence rather than waiting on a program that is gone.
TEST_F(Pictures, ARequestStillUnansweredWhenTheApplicationEndsItsAgentsFails) {
  leave_a_turn("deaf");
  if (HasFatalFailure()) return;
  ConnectionRef connection;
  {
    std::lock_guard hold(app->engines->connections_lock);
    connection = app->engines->agent_connections.at("codex");
  }
  auto waiting = asio::co_spawn(runtime.io(),
                                rpc_request(connection, "turn/interrupt",
                                            json::object{{"threadId", "thread-pic"}, {"turnId", "turn-pic"}}),
                                asio::use_future);
  ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout);  // the stand-in never answers it
  end_all_on_exit(*app);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto answer = waiting.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), tool_closed_text);
}
