// The Codex and Gemini lists and the opening of their chats, over the shared agent connections to
// scripted stand-ins of the two programs (tests/fakes/shelf_agents.mjs), which log what they are asked.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "core/app_state.h"
#include "engines/claude_process.h"
#include "peer_support.h"
#include "shelf/codex_chats.h"
#include "shelf/gemini_chats.h"
#include "shelf/open_chat.h"
#include "shelf/records.h"

using namespace corvella;
using namespace std::chrono_literals;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;

namespace {

// The upper case here and the braces of the next id do not reach the programs: the requests
// checked below carry the bare, lower-case form.
const char* const thread_id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const char* const session_id = "{7c9e6679-7425-40de-944b-e07fc1f90ae7}";

// Members are initialised in the order they are declared, and the order matters: first the
// folders, then the environment that points into them, and only then the runtime and the app, so
// that programs started later inherit the finished environment.
class ShelfAgents : public ::testing::Test {
 protected:
  TempDir home, data, bin, run;
  std::filesystem::path log = run.path / "asked.jsonl";
  ScopedEnv path{"PATH", (bin.path.string() + ":/usr/bin:/bin").c_str()}, h{"HOME", home.path.c_str()},
      rt{"XDG_RUNTIME_DIR", run.path.c_str()}, x{"XDG_DATA_HOME", nullptr}, bus{"DBUS_SESSION_BUS_ADDRESS", nullptr},
      data_home{"CORVELLA_HOME", data.path.c_str()}, logged{"SHELF_AGENTS_LOG", log.c_str()},
      hidden{"SHELF_AGENTS_HIDDEN", engines::chat_folder().c_str()};
  Runtime runtime{4, 2};
  std::shared_ptr<App> app = [this] {
    auto a = std::make_shared<App>();
    a->store = std::make_shared<Store>(data.path);
    a->runtime = &runtime;
    a->engines = std::make_shared<engines::EngineState>();
    return a;
  }();

  void SetUp() override {
    if (corvella::test::node_program().empty()) GTEST_SKIP() << "no node";
  }
  void program(const std::string& name, const std::string& args) {
    corvella::test::node_stand_in(bin.path, name, "shelf_agents.mjs", args);
  }
  template <class Task>
  Result<json::value> wait(Task task) {
    // The minute only bounds the waiting: on a timeout the coroutine is not cancelled and goes on
    // in the runtime.
    auto f = asio::co_spawn(runtime.io(), std::move(task), asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) return fail("no answer within a minute");
    return f.get();
  }
  // Reads the whole log anew, so counts add up over a test and include earlier calls. A line that
  // does not parse, such as one half written, is skipped, and a log that does not exist gives an
  // empty list.
  std::vector<json::value> asked(std::string_view method) {
    std::ifstream in(log);
    std::vector<json::value> out;
    for (std::string line; std::getline(in, line);)
      if (auto m = parse_json(line); m && text_member(*m, "method") == method) out.push_back(m->at("params"));
    return out;
  }
};

// Model and level go in as raw JSON, so a caller passes a name with its quotes or the bare word
// null. Nothing is escaped, so the texts must not hold quotes or backslashes.
std::string chat(const std::string& id, const std::string& title, long at, const std::string& folder,
                 const char* model = "null", const char* level = "null") {
  return R"({"id":")" + id + R"(","title":")" + title + R"(","at":)" + std::to_string(at) + R"(,"folder":")" + folder +
         R"(","model":)" + model + R"(,"level":)" + level + "}";
}

}  // namespace

TEST_F(ShelfAgents, CodexListPlacesFivePagesOfThreads) {
  program("codex", "codex");
  auto list = wait(shelf::list_codex_chats(app));
  ASSERT_TRUE(list) << list.error();
  std::string alpha, beta, loose;
  // Each page carries three threads: one for Alpha, one for Beta and one in a folder of no
  // project, which lands under Chats. Page 4, for example, gives p4-a at 1004000. Groups keep the
  // order of the pages, and a project without threads is still listed.
  for (int page = 0; page < 5; ++page) {
    const std::string p = "p" + std::to_string(page);
    alpha += (page ? "," : "") + chat(p + "-a", "Page " + std::to_string(page), 1'000'000 + page * 1000, "/Work/Alpha",
                                      R"("gpt-5")", R"("low")");
    beta += (page ? "," : "") + chat(p + "-b", "in beta", 2'000'000, "/work/beta");
    loose += (page ? "," : "") + chat(p + "-c", "Chat", 0, "/elsewhere");
  }
  EXPECT_EQ(to_json(*list), R"({"groups":[{"id":"proj-a","name":"Alpha","closed":false,"chats":[)" + alpha + "]}," +
                                R"({"id":"proj-b","name":"Beta","closed":false,"chats":[)" + beta + "]}," +
                                R"({"id":"proj-c","name":"Empty","closed":false,"chats":[]},)" +
                                R"({"id":"chats","name":"Chats","closed":false,"chats":[)" + loose + "]}]}");
  auto pages = asked("thread/list");
  ASSERT_EQ(pages.size(), shelf::codex_pages);
  EXPECT_EQ(to_json(pages[0]), R"({"sourceKinds":["cli","vscode","appServer"],"archived":false,"limit":100,)"
                               R"("sortKey":"recency_at","useStateDbOnly":true,"cursor":null})");
  // The first request has a null cursor, so the fifth carries the one that came with the fourth
  // page.
  EXPECT_EQ(pages[4].at("cursor"), "c4");
  EXPECT_EQ(to_json(asked("project/list").at(0)), R"({"limit":100})");
}

TEST_F(ShelfAgents, CodexWithoutProjectsListsEveryThreadUnderChats) {
  program("codex", "codex noprojects");
  auto list = wait(shelf::list_codex_chats(app));
  ASSERT_TRUE(list) << list.error();
  const auto& groups = list->at("groups").as_array();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].at("id"), "chats");
  EXPECT_EQ(groups[0].at("chats").as_array().size(), 15u);

  program("codex", "codex brokenprojects");
  app->engines = std::make_shared<engines::EngineState>();  // a new program
  EXPECT_EQ(wait(shelf::list_codex_chats(app)).error(), "projects are broken");
  // The five are those of the first listing above; the broken one must add none.
  EXPECT_EQ(asked("thread/list").size(), 5u) << "no thread page after a failed project list";
}

TEST_F(ShelfAgents, CodexThreadOpensWithItsNewestTurns) {
  program("codex", "codex");
  auto opened = wait(shelf::open_chat(app, "codex", thread_id, 40));
  ASSERT_TRUE(opened) << opened.error();
  const auto& messages = opened->at("messages").as_array();
  // Forty messages are the questions and answers of twenty turns, 100 to 119. Codex is asked for
  // the newest turns first, yet the messages come out oldest first.
  ASSERT_EQ(messages.size(), 40u);
  EXPECT_EQ(to_json(messages.front()), R"({"role":"user","text":"question 100","model":null})");
  EXPECT_EQ(messages.back().at("text"), "answer 119");
  EXPECT_EQ(opened->at("more"), true);  // a next cursor came
  EXPECT_FALSE(opened->as_object().contains("model"));
  auto turn_pages = asked("thread/turns/list");
  // One page of 50 turns makes 100 messages, more than the 40 wanted, so no second page is asked
  // for.
  ASSERT_EQ(turn_pages.size(), 1u);
  EXPECT_EQ(to_json(turn_pages[0]), R"({"threadId":"0f8fad5b-d9cb-469f-a165-70867728950e","limit":50,)"
                                    R"("sortDirection":"desc","itemsView":"summary","cursor":null})");

  auto more = wait(shelf::open_chat(app, "codex", thread_id, 200));  // pages while 2 × turns ≤ 200: all three
  ASSERT_TRUE(more) << more.error();
  // One request from before and three new ones: after two pages, 2 × 100 is still not above 200.
  // The newest 200 messages are then turns 20 to 119.
  EXPECT_EQ(asked("thread/turns/list").size(), 4u);
  EXPECT_EQ(more->at("messages").as_array().size(), 200u);
  EXPECT_EQ(more->at("messages").as_array()[0].at("text"), "question 20");

  // A well-formed id that Codex does not know brings back the program's error; an id of another
  // shape gets Corvella's own sentence.
  EXPECT_EQ(wait(shelf::open_chat(app, "codex", "11111111-2222-3333-4444-555555555555", 40)).error(), "no such thread");
  EXPECT_EQ(wait(shelf::open_chat(app, "codex", "mac:h:local_0f8fad5b-d9cb-469f-a165-70867728950e", 40)).error(),
            shelf::chat_gone_text);
}

TEST_F(ShelfAgents, GeminiListLeavesOutOurOwnSessionsAndOpensAReplay) {
  program("agy", "gemini");
  auto list = wait(shelf::list_gemini_chats(app));
  ASSERT_TRUE(list) << list.error();
  // A group here is a folder: its full path is the id and the last part of it the name.
  EXPECT_EQ(to_json(*list), R"({"groups":[{"id":"/home/u/app","name":"app","closed":false,"chats":[)"
                            R"({"id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","title":"Fix the build","at":1767225600000,"folder":"/home/u/app"}]}]})");

  auto opened = wait(shelf::open_chat(app, "gemini", session_id, 40));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(to_json(*opened), R"({"messages":[{"role":"assistant","text":"Hello","model":null},)"
                              R"({"role":"user","text":"why?","model":null},{"role":"assistant","text":"Because.","model":null}],"more":false})");
  // Read before the failing opens below, which could log loads of their own. The folder sent is
  // Corvella's chat folder, not the chat's own /home/u/app.
  auto loads = asked("session/load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(to_json(loads[0]), R"({"sessionId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","cwd":)" +
                                   to_json(json::value(engines::chat_folder().string())) + R"(,"mcpServers":[]})");
  EXPECT_EQ(wait(shelf::open_chat(app, "gemini", "11111111-2222-3333-4444-555555555555", 40)).error(), "Session not found");
  EXPECT_EQ(wait(shelf::open_chat(app, "gemini", "s-own", 40)).error(), shelf::chat_gone_text);
  EXPECT_EQ(wait(shelf::open_chat(app, "other", session_id, 40)).error(), shelf::no_such_app_text);
}

// An app-server that never answers holds the opening of a chat no longer than Codex's other questions.
TEST_F(ShelfAgents, ACodexThatDoesNotAnswerEndsTheOpeningWithASentence) {
  program("codex", "codex silent");
  // The bound is a variable reached by reference and outlives this test, so the old value is kept
  // to be put back.
  const auto bound = std::exchange(shelf::codex_answer_bound(), std::chrono::milliseconds(1500));
  auto start = std::chrono::steady_clock::now();
  auto opened = wait(shelf::open_chat(app, "codex", thread_id, 40));
  // Restored before the first ASSERT, which leaves the test on failure and would let the short
  // bound leak into later tests.
  shelf::codex_answer_bound() = bound;
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "ChatGPT did not answer");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The question did reach the program, so it was the answer that was missing, not the connection.
  EXPECT_EQ(asked("thread/turns/list").size(), 1u);
}

// The Gemini CLI, standing in for the Google agent, has no "session/list": the list says so in the
// user's terms, with the CLI's own words only as the detail.
TEST_F(ShelfAgents, AGoogleToolWithoutAChatListSaysSo) {
  if (!corvella::test::gemini_bin(bin.path, "gemini-2.5-pro")) GTEST_SKIP() << "the Gemini CLI is not installed (npm ci)";
  // Set before the list starts the CLI, which inherits both. The dummy key and the loopback
  // address mean that the test needs no account.
  ScopedEnv key{"GEMINI_API_KEY", "dummy"}, base{"GOOGLE_GEMINI_BASE_URL", "http://127.0.0.1:9"};
  auto list = wait(shelf::list_gemini_chats(app));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "The Google tool on this computer does not list its chats, so they cannot show here. A newer "
                          "version of it may; new Gemini chats work either way. (It said: \"Method not found\": session/list)");
}
