// Questions answered by the real Codex app-server against the loopback fake of the model companies.
#include "codex_fixture.h"

#include "engines/claude_chat.h"
#include "engines/steer.h"
#include "projects/folders.h"
#include "store/usage.h"

TEST_F(Codex, AQuestionStreamsEndsOnceAndTheNextUsesTheSameThread) {
  EXPECT_EQ(to_json(wait(ask("p1", {"Say hello"}))), "{}");
  EXPECT_EQ(news.texts("p1"), (std::vector<std::string>{"Hel", "lo"}));
  auto ledger = read_usage_ledger(*app->store);
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0].at("from"), "plan");
  EXPECT_EQ(ledger[0].at("kind"), "codex");
  EXPECT_EQ(ledger[0].at("in"), 100);
  EXPECT_EQ(ledger[0].at("out"), 20);
  auto first = session_of_pane("p1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->seen, 2u);
  // The session has a door of its own, and Codex was told of it under the session's own name.
  ASSERT_TRUE(first->door);
  EXPECT_NE(first->server_name, "corvella");

  EXPECT_EQ(to_json(wait(ask("p1", {"Say hello", "Hello", "Again"}))), "{}");
  EXPECT_EQ(session_of_pane("p1"), first);
  // The thread already knows the first question: only the new one was sent.
  auto users = user_texts_of_last_request();
  ASSERT_FALSE(users.empty());
  EXPECT_NE(users.back().find("Again"), std::string::npos);
  for (const auto& u : users) EXPECT_EQ(u.find("The chat so far"), std::string::npos) << u;
  EXPECT_EQ(read_usage_ledger(*app->store)[0].at("n"), 2);
  // Usage was booked once per question: one usage item each.
  int usages = 0;
  for (const auto& n : news.news())
    if (member(n, "usage")) ++usages;
  EXPECT_EQ(usages, 2);
}

TEST_F(Codex, TwoPanesShareOneAppServerThatIsReplacedOnceKilled) {
  auto a = ask("p1", {"Hi"});
  auto b = ask("p2", {"Hi"});
  EXPECT_EQ(to_json(wait(std::move(a))), "{}");
  EXPECT_EQ(to_json(wait(std::move(b))), "{}");
  auto s1 = session_of_pane("p1"), s2 = session_of_pane("p2");
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->connection, s2->connection);
  EXPECT_NE(s1->id, s2->id);
  note_servers();
  ASSERT_EQ(started.size(), 1u);
  std::string count = "pgrep -c -x codex -P " + std::to_string(getpid()) + " > " + (tmp.path / "n").string();
  ASSERT_EQ(std::system(count.c_str()), 0);
  EXPECT_EQ(corvella::test::read_file(tmp.path / "n"), "1\n");

  // Killed between questions: the next question opens a new app-server and a new session.
  ::kill(started[0], SIGKILL);
  for (int i = 0; i < 200 && !s1->connection->closed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(to_json(wait(ask("p1", {"Hi", "Hello", "Again"}))), "{}");
  auto again = session_of_pane("p1");
  ASSERT_TRUE(again);
  EXPECT_NE(again->connection, s1->connection);
  EXPECT_FALSE(session_of_pane("p2"));  // forgotten with the old program
  // The new thread missed the chat, so it gets it written out.
  auto users = user_texts_of_last_request();
  ASSERT_FALSE(users.empty());
  EXPECT_NE(users.back().find("The chat so far"), std::string::npos);
  note_servers();
}

TEST_F(Codex, AStopInterruptsTheTurnAndClosesTheModelStream) {
  fake.script(R"({"turns":[{"text":["one ","two ","three"],"piece_delay_ms":1500,"usage":{"in":50,"out":5}}]})");
  auto end = ask("p1", {"Take your time"});
  // Wait for the first piece of text, so that the stop lands mid-stream.
  for (int i = 0; i < 3000 && news.texts("p1").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(news.texts("p1").empty());
  auto t0 = std::chrono::steady_clock::now();
  stop_pane(*app, "p1");
  auto record = wait(std::move(end));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_EQ(to_json(record), R"({"error":"Stopped"})");
  for (int i = 0; i < 500 && fake.closed_early() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fake.closed_early(), 1u);
  // The thread goes on with the next question.
  fake.script(two_pieces);
  EXPECT_EQ(to_json(wait(ask("p1", {"Take your time", "one ", "Now quickly"}))), "{}");
}

TEST_F(Codex, AProgramThatIsNotInstalledFailsAndIsLookedForAgain) {
  std::filesystem::remove(bin.path / "codex");
  auto record = wait(ask("p1", {"Hi"}));
  EXPECT_NE(to_json(record).find("Codex is not installed"), std::string::npos) << to_json(record);
  EXPECT_TRUE(app->engines->agent_connections.empty());
  corvella::test::codex_bin(bin.path);
  EXPECT_EQ(to_json(wait(ask("p1", {"Hi"}))), "{}");
}

TEST_F(Codex, TheSavedKeyGoesToAPrivateAppServerThroughItsEnvironmentOnly) {
  const std::string secret = "sk-test-0123456789abcdef";
  auto opening = start_agent_session(app, "p1", "codex", std::nullopt, SignIn{secret, 5.0});
  auto session = asio::co_spawn(runtime.io(), std::move(opening), asio::use_future).get();
  ASSERT_TRUE(session) << session.error();
  auto s = *session;
  EXPECT_EQ(s->kind, "codex-key");
  EXPECT_TRUE(app->engines->agent_connections.empty());  // never the shared table
  pid_t pid = s->connection->child->pid();
  started.push_back(pid);
  auto proc = [&](const char* what) {
    std::string text = corvella::test::read_file("/proc/" + std::to_string(pid) + "/" + what);
    std::replace(text.begin(), text.end(), '\0', '\n');
    return text;
  };
  EXPECT_NE(proc("environ").find("OPENAI_API_KEY=" + secret + "\n"), std::string::npos);
  EXPECT_EQ(proc("cmdline").find(secret), std::string::npos);
  // Nothing under its home holds the key, and the home is the user's alone.
  std::filesystem::path key_home = data.path / "codex-key";
  struct stat st {};
  ASSERT_EQ(::stat(key_home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // grep, because Codex unpacks its helper programs there, which take long to read here.
  std::string search = "grep -rlF --binary-files=text -e '" + secret + "' '" + key_home.string() + "' > '" +
                       (tmp.path / "found").string() + "'";
  EXPECT_EQ(WEXITSTATUS(std::system(search.c_str())), 1) << corvella::test::read_file(tmp.path / "found");

  // A turn there reaches the company with the key.
  auto sink = news.sink();
  AgentTurn turn{Pick{"codex", "gpt-6-astra", std::nullopt, false}, TurnMessage{"Hi", {}},
                 [sink](const json::value& item) { sink(json::object{{"pane", "p1"}, {"news", item}}); }, 5.0, {}, {}};
  auto outcome = asio::co_spawn(runtime.io(), agent_turn(s, std::move(turn)), asio::use_future).get();
  ASSERT_TRUE(outcome) << outcome.error();
  auto requests = fake.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(text_member(requests.back().at("headers"), "authorization"), "Bearer " + secret);
}

TEST_F(Codex, WarmingOpensThePanesSessionAndDroppingThePaneEndsItWithItsDoor) {
  auto warm = [&](const char* kind) {
    asio::co_spawn(runtime.io(), warm_engine(app, "p1", Pick{kind, "gpt-5.5", std::nullopt, false}, std::nullopt),
                   asio::use_future)
        .get();
  };
  for (const char* kind : {"auto", "local"}) warm(kind);
  EXPECT_TRUE(app->engines->agent_connections.empty());
  warm("codex");
  auto s = session_of_pane("p1");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->door);
  std::string key = s->door->substr(s->door->rfind('/') + 1);
  EXPECT_TRUE(hub::find_door(*app->tools, key));
  // The first question uses the warmed session.
  EXPECT_EQ(to_json(wait(ask("p1", {"Hi"}))), "{}");
  EXPECT_EQ(session_of_pane("p1"), s);

  for (const char* kind : {"claude", "codex", "gemini"}) drop_pane_sessions(*app, "p1", kind);
  EXPECT_FALSE(session_of_pane("p1"));
  EXPECT_FALSE(hub::find_door(*app->tools, key));
}

TEST_F(Codex, AnAppServerKilledMidTurnEndsTheQuestionOnce) {
  fake.script(R"({"turns":[{"text":["one ","two"],"piece_delay_ms":1500}]})");
  auto end = ask("p1", {"Take your time"});
  for (int i = 0; i < 3000 && news.texts("p1").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(news.texts("p1").empty());
  note_servers();
  ASSERT_EQ(started.size(), 1u);
  ::kill(started[0], SIGKILL);
  EXPECT_EQ(to_json(wait(std::move(end))), R"({"error":"The tool closed. Try again."})");
  // The next question starts a new app-server.
  fake.script(two_pieces);
  EXPECT_EQ(to_json(wait(ask("p1", {"Take your time"}))), "{}");
  note_servers();
  EXPECT_EQ(started.size(), 2u);
}

TEST_F(Codex, ATurnOnAKeyEndsWhenItHasSpentWhatItMay) {
  // A dollar of tokens on a model at 10 and 50 dollars a million, against half a dollar left.
  fake.script(R"({"turns":[{"text":["Hi"],"usage":{"in":100000,"out":0},"repeat":true}]})");
  auto opening = start_agent_session(app, "p1", "codex", std::nullopt, SignIn{"sk-test-key", 0.5});
  auto session = asio::co_spawn(runtime.io(), std::move(opening), asio::use_future).get();
  ASSERT_TRUE(session) << session.error();
  started.push_back((*session)->connection->child->pid());
  std::vector<json::value> items;
  std::mutex items_lock;
  AgentTurn turn{Pick{"codex", "gpt-6-astra", std::nullopt, false}, TurnMessage{"Hi", {}},
                 [&](const json::value& item) {
                   std::lock_guard hold(items_lock);
                   items.push_back(item);
                 },
                 0.5, {}, {}};
  auto outcome = asio::co_spawn(runtime.io(), agent_turn(*session, std::move(turn)), asio::use_future).get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "The monthly API limit is reached");
  std::lock_guard hold(items_lock);
  int usages = 0;
  for (const auto& item : items)
    if (const json::value* usage = member(item, "usage")) {
      ++usages;
      EXPECT_EQ(number_of(usage->at("usd")).value_or(0), 1.0);
    }
  EXPECT_EQ(usages, 1);
}

TEST_F(Codex, SteeringAddsWordsToTheRunningTurnAndOnlyThere) {
  auto steer = [this](const std::string& pane, const std::string& words) {
    auto f = asio::co_spawn(runtime.io(), steer_turn(app, pane, words), asio::use_future);
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  };
  // Nothing answers in the pane yet: no request goes out.
  EXPECT_FALSE(steer("p1", "also this"));

  fake.script(R"({"turns":[{"text":["one ","two ","three"],"piece_delay_ms":700},{"text":"Done","repeat":true}]})");
  auto end = ask("p1", {"Take your time"});
  for (int i = 0; i < 3000 && news.texts("p1").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(news.texts("p1").empty());
  EXPECT_FALSE(steer("p1", "   "));
  EXPECT_TRUE(steer("p1", "Mention the word pineapple"));
  EXPECT_EQ(to_json(wait(std::move(end))), "{}");
  // The app-server took the words into the same turn: a later model request carries them.
  bool carried = false;
  for (const auto& r : fake.requests())
    if (to_json(r.at("body")).find("Mention the word pineapple") != std::string::npos) carried = true;
  EXPECT_TRUE(carried);
  // The turn ended: false again, and no further request.
  auto before = fake.requests().size();
  EXPECT_FALSE(steer("p1", "too late"));
  EXPECT_EQ(fake.requests().size(), before);
}

namespace {

// The developer messages of a request to the model, as one text.
std::string developer_text(const json::value& request) {
  std::string out;
  for (const auto& entry : request.at("body").at("input").as_array())
    if (text_member(entry, "role") == "developer") out += to_json(entry);
  return out;
}

}  // namespace

TEST_F(Codex, ANewThreadIsToldTheRulesCommandsSkillsAndNotesAlsoAfterAFailedTurn) {
  TempDir project;
  const corvella::test::SavedBrief saved(*app, data.path, home.path, project.path, "p1");
  const std::string& folder = saved.folder;
  ASSERT_FALSE(folder.empty());
  fake.script(R"({"turns":[{"text":["Hello"]},{"status":400,"error":"This request is not good"},)"
              R"({"text":["Hello"],"repeat":true}]})");
  std::vector<std::string> chat;
  auto ask_in_folder = [&](const char* question) {
    return corvella::test::ask_next(app, runtime, news.sink(), "p1", Pick{"codex", "gpt-5.5", std::nullopt, false}, folder,
                                    chat, question, 60s);
  };
  // The first request of a new thread has them all beside Codex's own instructions, and its message no
  // notice of notes it was given already.
  auto told_everything = [&](const char* when) {
    auto requests = fake.requests();
    ASSERT_FALSE(requests.empty()) << when;
    std::string developer = developer_text(requests.back());
    for (const std::string& piece : {saved.rule, saved.command, saved.skill, saved.notes, project.path.filename().string()})
      EXPECT_NE(developer.find(corvella::test::json_escaped(piece)), std::string::npos)
          << when << ": no " << piece << " in " << developer;
    for (const auto& user : user_texts_of_last_request()) EXPECT_EQ(user.find(saved.notes_changed), std::string::npos) << when;
  };

  EXPECT_EQ(ask_in_folder("Say hello"), "{}");
  told_everything("a new pane");
  auto first = session_of_pane("p1");
  ASSERT_TRUE(first);
  EXPECT_NE(ask_in_folder("Again"), "{}");
  EXPECT_FALSE(session_of_pane("p1"));
  EXPECT_EQ(ask_in_folder("Once more"), "{}");
  told_everything("after a failed turn");
  auto second = session_of_pane("p1");
  ASSERT_TRUE(second);
  EXPECT_NE(second->id, first->id);
  // The whole chat went to the new thread, since it knows none of it.
  EXPECT_NE(to_json(fake.requests().back().at("body").at("input")).find("The chat so far"), std::string::npos);
}

TEST_F(Codex, AChatMovedToAnotherFolderGetsAThreadOfThatFolder) {
  TempDir one, two;
  std::string a = read_folders_setting(*app, one.path.string()).value(), b = read_folders_setting(*app, two.path.string()).value();
  auto ask_in = [&](const std::string& folder) {
    std::vector<std::string> chat;
    return corvella::test::ask_next(app, runtime, news.sink(), "p1", Pick{"codex", "gpt-5.5", std::nullopt, false}, folder,
                                    chat, "Say hello", 60s);
  };
  EXPECT_EQ(ask_in(a), "{}");
  auto in_a = session_of_pane("p1");
  ASSERT_TRUE(in_a && in_a->door);
  EXPECT_EQ(ask_in(b), "{}");
  auto in_b = session_of_pane("p1");
  ASSERT_TRUE(in_b && in_b->door);
  EXPECT_NE(in_b->id, in_a->id);
  EXPECT_EQ(in_b->folder, std::filesystem::path(b));
  // Its door works in the new folder, and the old one is closed.
  auto key_of = [](const SessionRef& s) { return s->door->substr(s->door->rfind('/') + 1); };
  auto door = hub::find_door(*app->tools, key_of(in_b));
  ASSERT_TRUE(door);
  EXPECT_EQ(door->work_folder, std::filesystem::path(b));
  const std::string old_key = key_of(in_a);
  in_a.reset();
  for (int i = 0; i < 100 && hub::find_door(*app->tools, old_key); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(hub::find_door(*app->tools, old_key));
  EXPECT_NE(developer_text(fake.requests().back()).find(two.path.filename().string()), std::string::npos);
}
