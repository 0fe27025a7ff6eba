// Questions answered over the Agent Client Protocol: by the real Gemini CLI against the loopback fake,
// and by a small scripted agent (tests/fakes/acp_agent.mjs) for what only the Google agent sends.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/app_state.h"
#include "engines/agents.h"
#include "engines/answer.h"
#include "engines/question.h"
#include "peer_support.h"
#include "projects/folders.h"
#include "store/usage.h"
#include "tools/approval.h"

using namespace corvella;
using namespace corvella::engines;
using namespace std::chrono_literals;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;
namespace fs = std::filesystem;

namespace {

using corvella::test::two_pieces;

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
  corvella::test::NewsLog sent;
  pid_t agent = 0;

  void TearDown() override {
    if (app && app->engines) {
      std::lock_guard hold(app->engines->connections_lock);
      if (auto it = app->engines->agent_connections.find("gemini"); it != app->engines->agent_connections.end())
        agent = it->second->child->pid();
    }
    app.reset();
    if (agent == 0) return;
    for (int i = 0; i < 500 && corvella::test::alive(agent); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(corvella::test::alive(agent)) << "the agent outlived the test";
  }

  std::string text(std::string_view pane) {
    std::string out;
    for (const auto& t : sent.texts(pane)) out += t;
    return out;
  }
  std::future<json::object> ask(std::string pane, std::string question, std::string model) {
    return asio::co_spawn(runtime.io(),
                          answer_chat(app, sent.sink(),
                                      corvella::test::chat_question(std::move(pane), Pick{"gemini", std::move(model), std::nullopt, false},
                                                                    {std::move(question)})),
                          asio::use_future);
  }
  json::object wait(std::future<json::object> f) {
    return corvella::test::wait_or(std::move(f), 90s, json::object{{"error", "no end"}});
  }
};

class ScriptedAgent : public AgentPane {
 protected:
  void SetUp() override {
    if (corvella::test::node_program().empty()) GTEST_SKIP() << "no node";
    corvella::test::node_stand_in(bin.path, "agy", "acp_agent.mjs");
    corvella::test::start_app(*app, runtime, data.path);
  }
};

class Gemini : public AgentPane {
 protected:
  void SetUp() override {
    if (!corvella::test::gemini_bin(bin.path, "gemini-2.5-pro")) GTEST_SKIP() << "the Gemini CLI is not installed (npm ci)";
    corvella::test::start_app(*app, runtime, data.path);
  }
};

// A chat in a folder with everything a new session must be told saved for its pane, and the user's own
// settings of the agent asking for its shell to run unasked and for changes made without asking.
class GeminiBrief : public Gemini {
 protected:
  TempDir project;
  ScopedEnv corvella_home{"CORVELLA_HOME", data.path.c_str()};
  std::optional<corvella::test::SavedBrief> saved;
  std::string folder;

  void SetUp() override {
    Gemini::SetUp();
    if (IsSkipped()) return;
    corvella::test::put(home.path / ".gemini" / "settings.json",
                        R"({"tools":{"allowed":["run_shell_command"]},"general":{"defaultApprovalMode":"auto_edit"}})");
    saved.emplace(*app, data.path, home.path, project.path, "p1");
    folder = saved->folder;
  }
};

// The requests that answered the chat itself.
std::vector<json::value> chat_requests(const corvella::test::FakeModels& fake) {
  std::vector<json::value> out;
  for (auto& r : fake.requests())
    if (text_member(r, "path").value_or("").find(":streamGenerateContent") != std::string_view::npos) out.push_back(std::move(r));
  return out;
}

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
  for (const auto& n : sent.news("p1")) {
    if (text_member(n, "status") != "Working") continue;
    shown = true;
    EXPECT_EQ(to_json(n.at("plan")),
              R"([{"text":"Look","state":"completed"},{"text":"Write","state":"pending"}])");
  }
  EXPECT_TRUE(shown);
}

// The stopped prompt's request waits on the program, and holds its connection while it waits: the
// program still ends with the app (the fixture's end checks it).
TEST_F(ScriptedAgent, AnAgentThatNeverAnswersAStoppedPromptEndsWithTheApp) {
  auto end = ask("p1", "deaf", "agent-pro");
  for (int i = 0; i < 1000 && text("p1").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(text("p1"), "Thinking");
  stop_pane(*app, "p1");
  EXPECT_EQ(to_json(wait(std::move(end))), R"({"error":"Stopped"})");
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

TEST_F(ScriptedAgent, AnAgentWhoseSafetySettingsCannotBeSavedIsNotStarted) {
  ScopedEnv corvella_home{"CORVELLA_HOME", data.path.c_str()};
  std::filesystem::create_directories(data.path / "gemini-safety.toml" / "in the way");
  auto end = to_json(wait(ask("p1", "Say hello", "agent-pro")));
  EXPECT_NE(end.find("Gemini's safety settings could not be saved, so it was not started: "), std::string::npos) << end;
  std::lock_guard hold(app->engines->connections_lock);
  EXPECT_FALSE(app->engines->agent_connections.contains("gemini"));
}

TEST_F(GeminiBrief, ANewSessionIsToldTheRulesCommandsSkillsAndNotesAlsoAfterAFailedTurn) {
  ASSERT_FALSE(folder.empty());
  fake.script(R"({"turns":[{"match":{"body_contains":"Again"},"status":400,"error":"This request is not good"},)"
              R"({"text":["Hello"],"repeat":true}]})");
  std::vector<std::string> chat;
  auto ask_in_folder = [&](const char* question) {
    return corvella::test::ask_next(app, runtime, sent.sink(), "p1", Pick{"gemini", "gemini-2.5-pro", std::nullopt, false},
                                    folder, chat, question, 90s);
  };
  // The first request of the newest session: its first message begins with all of it, and its tools are
  // ours, without the agent's own file and command tools.
  auto told_everything = [&](const char* when) {
    auto requests = chat_requests(fake);
    ASSERT_FALSE(requests.empty()) << when;
    const json::value& body = requests.back().at("body");
    std::string first = to_json(body.at("contents").at(0));
    for (const std::string& piece : {saved->rule, saved->command, saved->skill, saved->notes, project.path.filename().string()}) {
      EXPECT_NE(first.find(corvella::test::json_escaped(piece)), std::string::npos) << when << ": no " << piece << " in " << first;
    }
    EXPECT_EQ(to_json(body.at("contents")).find(saved->notes_changed), std::string::npos) << when;
    std::vector<std::string> names;
    if (const json::value* tools = member(body, "tools"))
      for (const auto& t : tools->as_array())
        if (const json::value* declared = member(t, "functionDeclarations"))
          for (const auto& d : declared->as_array()) names.emplace_back(text_member(d, "name").value_or(""));
    bool ours = false;
    for (const auto& name : names) {
      ours = ours || name.find("list_files") != std::string::npos;
      // read_file and write_file stay listed: ours have those names too, and the agent's own are refused by
      // their arguments when called.
      for (const char* own : {"run_shell_command", "replace", "list_directory", "glob", "grep_search", "read_many_files"})
        EXPECT_NE(name, own) << when;
    }
    EXPECT_TRUE(ours) << when << ": " << to_json(json::value_from(names));
  };

  EXPECT_EQ(ask_in_folder("Say hello"), "{}");
  told_everything("a new pane");
  std::string first_session;
  {
    std::lock_guard hold(app->engines->sessions_lock);
    first_session = app->engines->agent_sessions.at({"p1", "gemini"})->id;
  }
  EXPECT_NE(ask_in_folder("Again"), "{}");
  const std::size_t before = chat_requests(fake).size();
  EXPECT_EQ(ask_in_folder("Once more"), "{}");
  ASSERT_GT(chat_requests(fake).size(), before);
  told_everything("after a failed turn");
  std::lock_guard hold(app->engines->sessions_lock);
  EXPECT_NE(app->engines->agent_sessions.at({"p1", "gemini"})->id, first_session);
}

// The Gemini CLI asks for our tools in its own words; the call is allowed, goes through our door, waits
// on its change card like anyone's, and writes the file once the user says yes.
TEST_F(Gemini, AWriteThroughItsDoorWaitsForTheCardAndIsDone) {
  TempDir project;
  auto folder = read_folders_setting(*app, project.path.string());
  ASSERT_TRUE(folder) << folder.error();
  auto opening = asio::co_spawn(runtime.io(), start_agent_session(app, "p1", "gemini", fs::path(*folder), std::nullopt),
                                asio::use_future);
  auto session = corvella::test::wait_or(std::move(opening), 60s, Result<SessionRef>(fail("no session")));
  ASSERT_TRUE(session) << session.error();
  // The CLI knows our tools by its own name for them, made of the session's server name.
  std::string tool = "mcp_" + (*session)->server_name + "_write_file";
  fake.script(R"({"turns":[{"tool_calls":[{"id":"w1","name":")" + tool +
              R"(","input":{"path":"notes.txt","text":"hello\n"}}]},{"text":["Written"]}]})");
  Question q = corvella::test::chat_question("p1", Pick{"gemini", "gemini-2.5-pro", std::nullopt, false}, {"Write notes.txt"});
  q.folder = *folder;
  auto end = asio::co_spawn(runtime.io(), answer_chat(app, sent.sink(), std::move(q)), asio::use_future);

  std::string card;
  for (int i = 0; i < 6000 && card.empty(); ++i) {
    for (const auto& n : sent.news("p1")) {
      const json::value* change = member(n, "change");
      if (change && text_member(*change, "state") == "waiting") card = std::string(text_member(*change, "id").value_or(""));
    }
    if (card.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(card.empty()) << "no change card";
  
  EXPECT_FALSE(fs::exists(project.path / "notes.txt"));  // nothing before the answer
  tools::answer_card(*app->tools, card, "yes");
  EXPECT_EQ(to_json(wait(std::move(end))), "{}");
  EXPECT_EQ(corvella::test::read_file(project.path / "notes.txt"), "hello\n");
  EXPECT_EQ(text("p1"), "Written");

  // One row for the call, under our tool's own name, opened by the request and completed by its end.
  std::vector<std::string> rows;
  for (const auto& n : sent.news("p1"))
    if (const json::value* row = member(n, "tool")) rows.push_back(to_json(*row));
  ASSERT_EQ(rows.size(), 2u);
  std::string id = "\"" + tool + "__w1\"";
  EXPECT_EQ(rows[0], R"({"id":)" + id + R"(,"name":"write_file","kind":"edit","state":"run","mcp":true,"input":"notes.txt"})");
  EXPECT_TRUE(rows[1].starts_with(R"({"id":)" + id + R"(,"name":"write_file","kind":"edit","state":"done","mcp":true)"))
      << rows[1];
  // The model was told what the tool said, not that the user cancelled it.
  std::string last = to_json(fake.requests().back().at("body").at("contents"));
  EXPECT_NE(last.find("Done. Saved notes.txt."), std::string::npos) << last;
}

// The agent's own write_file is off: its call is refused and nothing is written, without a card.
TEST_F(Gemini, TheAgentsOwnWriteIsRefused) {
  TempDir project;
  auto folder = read_folders_setting(*app, project.path.string());
  ASSERT_TRUE(folder) << folder.error();
  std::string target = (project.path / "own.txt").string();
  fake.script(R"({"turns":[{"tool_calls":[{"id":"o1","name":"write_file","input":{"file_path":")" + target +
              R"(","content":"mine\n"}}]},{"text":["Tried"]}]})");
  Question q = corvella::test::chat_question("p1", Pick{"gemini", "gemini-2.5-pro", std::nullopt, false}, {"Write own.txt"});
  q.folder = *folder;
  EXPECT_EQ(to_json(wait(asio::co_spawn(runtime.io(), answer_chat(app, sent.sink(), std::move(q)), asio::use_future))), "{}");
  EXPECT_FALSE(fs::exists(project.path / "own.txt"));
  for (const auto& n : sent.news("p1")) EXPECT_EQ(member(n, "change"), nullptr) << to_json(n);
}
