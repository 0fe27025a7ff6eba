// The user's own keys and the plain answers on them, against the loopback fake of the model companies:
// the key check and its refusals, the locked store, and the streamed ChatGPT and Gemini answers.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/app_state.h"
#include "core/command.h"
#include "core/commands.h"
#include "core/shell.h"
#include "engines/question.h"
#include "page_calls.h"
#include "peer_support.h"
#include "platform/computer_lock.h"
#include "store/keys.h"
#include "store/usage.h"

using namespace corvella;
using namespace corvella::engines;
using namespace std::chrono_literals;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;

namespace {

const std::string codex_key = "sk-proj-ABCDEFGHIJKLmnop1234";
const std::string gemini_key = "AIzaSyFAKEFAKEFAKEFAKE0987";

// Whether any file under the folder holds the text.
bool found_under(const std::filesystem::path& folder, std::string_view text) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (e.is_regular_file() && corvella::test::read_file(e.path()).find(text) != std::string::npos) return true;
  return false;
}

bool found_in_command_lines(std::string_view text) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    if (corvella::test::read_file(e.path() / "cmdline").find(text) != std::string::npos) return true;
  }
  return false;
}

// Under the private keyring of tests/wrapped/key_save_keyring.sh the session bus is kept, so that the
// master key comes from the Secret Service; everywhere else it is taken away and the key file serves.
const char* session_bus() {
  return std::getenv("CORVELLA_TEST_PRIVATE_KEYRING") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : nullptr;
}

class Keys : public ::testing::Test {
 protected:
  TempDir data, run, xdg;
  corvella::test::FakeModels fake{"{}"};
  ScopedEnv test{"CORVELLA_TEST", "1"}, api{"CORVELLA_TEST_API", fake.url().c_str()}, x{"XDG_DATA_HOME", xdg.path.c_str()},
      rt{"XDG_RUNTIME_DIR", run.path.c_str()}, bus{"DBUS_SESSION_BUS_ADDRESS", session_bus()};
  Runtime runtime{4, 2};
  HeadlessShell shell;
  AppHandle handle = std::make_shared<Application>(shell, runtime, true);
  std::shared_ptr<App> app = std::make_shared<App>();
  std::mutex lock;
  std::vector<std::pair<std::chrono::steady_clock::time_point, json::value>> sent;

  Keys() {
    std::filesystem::create_directories(data.path / "pictures");
    app->store = std::make_shared<Store>(data.path);
    app->runtime = &runtime;
    app->engines = std::make_shared<EngineState>();
    handle->registry.put(app);
  }

  Result<json::value> command(std::string_view name, const std::string& args, std::chrono::seconds limit = 30s) {
    const Command* c = find_command(name);
    if (!c) return fail("no such command");
    return corvella::test::run_call(*c, handle, std::string(name), parse_json(args).value(), limit);
  }
  std::string save(std::string_view kind, std::string_view key) {
    auto r = command("key_save", to_json(json::object{{"kind", kind}, {"key", key}}));
    return r ? to_json(*r) : r.error();
  }

  NewsFn sink() {
    return [this](const json::value& v) {
      std::lock_guard hold(lock);
      sent.emplace_back(std::chrono::steady_clock::now(), v);
    };
  }
  // The pane's news items and its end, in the order they were sent.
  std::vector<json::value> news(std::string_view pane) {
    std::lock_guard hold(lock);
    std::vector<json::value> out;
    for (const auto& [at, v] : sent) {
      if (text_member(v, "pane") != pane) continue;
      if (const json::value* n = member(v, "news")) out.push_back(*n);
      if (const json::value* e = member(v, "end")) out.push_back(json::object{{"end", *e}});
    }
    return out;
  }
  std::string news_text(std::string_view pane) {
    std::string out;
    for (const auto& n : news(pane)) out += to_json(n) + "\n";
    return out;
  }
  std::optional<std::chrono::steady_clock::time_point> ended_at(std::string_view pane) {
    std::lock_guard hold(lock);
    for (const auto& [at, v] : sent)
      if (text_member(v, "pane") == pane && member(v, "end")) return at;
    return std::nullopt;
  }

  std::future<void> ask(std::string pane, Pick pick, std::vector<std::string> chat = {"Hi"}) {
    Question q;
    q.pane = std::move(pane);
    q.pick = std::move(pick);
    q.use_key = true;
    for (std::size_t i = 0; i < chat.size(); ++i) q.messages.push_back(Message{i % 2 ? "assistant" : "user", chat[i]});
    return asio::co_spawn(runtime.io(), question_task(app, sink(), std::move(q)), asio::use_future);
  }
  std::string ask_end(std::string pane, Pick pick) {
    auto done = ask(pane, std::move(pick));
    if (done.wait_for(30s) != std::future_status::ready) return "no end";
    auto all = news(pane);
    return all.empty() ? "nothing" : to_json(all.back());
  }
};

}  // namespace

TEST_F(Keys, TheCheckOfAKeyAndItsRefusals) {
  corvella::test::FakeModels elsewhere{"{}"};
  struct Case {
    const char* kind;
    std::string key;
    std::string turn;  // what the fake answers the check with; empty for its model list
    std::string answer;
  } cases[] = {
      {"codex", "sk-short-15char", "", "That does not look like an API key"},
      {"codex", "sk-inner blank-0123456789", "", "That does not look like an API key"},
      {"codex", "sk-caf\xC3\xA9-0123456789abc", "", "That does not look like an API key"},
      {"Claude", codex_key, "", "That does not look like an API key"},
      {"openai", codex_key, "", "That does not look like an API key"},
      {"codex", codex_key, R"({"status":401})", "That key was not accepted"},
      {"gemini", gemini_key, R"({"status":403})", "That key was not accepted"},
      {"codex", codex_key, R"({"status":402})", "The company answered with error 402"},
      {"codex", codex_key, R"({"status":429})", "The company answered with error 429"},
      {"claude", codex_key,
       R"({"status":302,"body":"","headers":{"location":")" + elsewhere.url() + R"(/v1/models"}})",
       "The company answered with error 302"},
  };
  for (const auto& c : cases) {
    std::string turn = c.turn.empty() ? "" : c.turn.substr(0, c.turn.size() - 1) + R"(,"match":{"api":"models"}})";
    fake.script(turn.empty() ? "{}" : R"({"turns":[)" + turn + "]}");
    std::size_t before = fake.requests().size();
    EXPECT_EQ(save(c.kind, c.key), c.answer) << c.kind << " " << c.key;
    EXPECT_EQ(fake.requests().size(), before + (c.turn.empty() ? 0 : 1)) << c.key;
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(to_json(key_status(*app->store)), R"({"claude":null,"codex":null,"gemini":null})");

  // Accepted, trimmed, and each company asked its own way.
  EXPECT_EQ(save("codex", " \n" + codex_key + "\t\xE3\x80\x80"), R"({"claude":null,"codex":{"end":"1234"},"gemini":null})");
  EXPECT_EQ(save("gemini", gemini_key), R"({"claude":null,"codex":{"end":"1234"},"gemini":{"end":"0987"}})");
  EXPECT_EQ(save("claude", "sk-ant-0123456789abcdefWXYZ"),
            R"({"claude":{"end":"WXYZ"},"codex":{"end":"1234"},"gemini":{"end":"0987"}})");
  auto asked = fake.requests();
  ASSERT_GE(asked.size(), 3u);
  auto headers = [&](std::size_t from_end) { return asked[asked.size() - from_end].at("headers").as_object(); };
  EXPECT_EQ(asked[asked.size() - 3].at("path"), "/v1/models");
  EXPECT_EQ(headers(3).at("authorization"), json::value("Bearer " + codex_key));
  EXPECT_EQ(asked[asked.size() - 2].at("path"), "/v1beta/models");
  EXPECT_EQ(headers(2).at("x-goog-api-key"), json::value(gemini_key));
  EXPECT_EQ(headers(1).at("x-api-key"), "sk-ant-0123456789abcdefWXYZ");
  EXPECT_EQ(headers(1).at("anthropic-version"), "2023-06-01");
  EXPECT_EQ(read_saved_key(*app->store, "codex"), codex_key);

  // A refused key leaves the saved one; a second accepted key takes its place.
  fake.script(R"({"turns":[{"status":401,"match":{"api":"models"}}]})");
  EXPECT_EQ(save("codex", "sk-proj-other-key-00005678"), "That key was not accepted");
  EXPECT_EQ(read_saved_key(*app->store, "codex"), codex_key);
  fake.script("{}");
  EXPECT_EQ(save("codex", "sk-proj-other-key-00005678"), R"({"claude":{"end":"WXYZ"},"codex":{"end":"5678"},"gemini":{"end":"0987"}})");

  // Nothing of a key but its end is kept in the clear, nor handed to any program.
  for (const std::string& key : {std::string("sk-proj-other-key-00005678"), gemini_key}) {
    std::string all_but_end = key.substr(0, key.size() - 4);
    EXPECT_FALSE(found_under(data.path, all_but_end)) << key;
    EXPECT_FALSE(found_in_command_lines(all_but_end)) << key;
  }

  EXPECT_EQ(to_json(command("key_remove", R"({"kind":"codex"})").value()),
            R"({"claude":{"end":"WXYZ"},"codex":null,"gemini":{"end":"0987"}})");
  EXPECT_EQ(to_json(command("key_remove", R"({"kind":"codex"})").value()),
            R"({"claude":{"end":"WXYZ"},"codex":null,"gemini":{"end":"0987"}})");
  EXPECT_FALSE(read_saved_key(*app->store, "codex"));
}

TEST_F(Keys, KeyringASavedKeyIsLockedUnderTheSecretServicesMasterKey) {
  if (!session_bus()) GTEST_SKIP() << "only under tests/wrapped/key_save_keyring.sh";
  EXPECT_EQ(save("gemini", gemini_key), R"({"claude":null,"codex":null,"gemini":{"end":"0987"}})");
  EXPECT_EQ(read_saved_key(*app->store, "gemini"), gemini_key);
  EXPECT_FALSE(std::filesystem::exists(platform::master_key_file()));
  EXPECT_FALSE(found_under(data.path, gemini_key.substr(0, gemini_key.size() - 4)));
}

TEST_F(Keys, AServerThatNeverAnswersIsGivenUpAfterFifteenSeconds) {
  fake.script(R"({"turns":[{"match":{"api":"models"},"delay_ms":40000}]})");
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(save("codex", codex_key), "The company's server could not be reached");
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 14900ms);
  EXPECT_LT(took, 17s);
  EXPECT_EQ(to_json(key_status(*app->store)), R"({"claude":null,"codex":null,"gemini":null})");
}

TEST_F(Keys, TheClaudeKeySwitchMakesTheSettingsAnObject) {
  corvella::test::write_file(data.path / "settings.json", "[1,2]");
  EXPECT_EQ(to_json(command("claude_key", R"({"on":false})").value()), "null");
  EXPECT_EQ(corvella::test::read_file(data.path / "settings.json"), R"({"claude_key":false})");
  corvella::test::write_file(data.path / "settings.json", R"({"folders":["/w"],"claude_key":false,"z":1})");
  EXPECT_EQ(to_json(command("claude_key", R"({"on":true})").value()), "null");
  EXPECT_EQ(corvella::test::read_file(data.path / "settings.json"), R"({"folders":["/w"],"claude_key":true,"z":1})");
}

class PlainAnswer : public Keys {
 protected:
  void SetUp() override {
    ASSERT_TRUE(save_locked_key(*app->store, "codex", codex_key));
    ASSERT_TRUE(save_locked_key(*app->store, "gemini", gemini_key));
  }
};

TEST_F(PlainAnswer, ChatGPTStreamsItsPiecesAndBooksTheUsageOnTheKey) {
  fake.script(R"({"turns":[{"text":["Hel","lo"],"usage":{"in":1000,"out":200,"cached":100},"piece_delay_ms":20}]})");
  EXPECT_EQ(ask_end("p1", Pick{"codex", "gpt-6-sol"}), R"({"end":{}})");
  auto all = news("p1");
  ASSERT_EQ(all.size(), 5u) << news_text("p1");
  EXPECT_EQ(to_json(all[0]), R"({"paid":true})");
  EXPECT_EQ(to_json(all[1]), R"({"text":"Hel"})");
  EXPECT_EQ(to_json(all[2]), R"({"text":"lo"})");
  EXPECT_EQ(all[3].at("usage").at("in"), 1000);
  EXPECT_EQ(all[3].at("usage").at("out"), 200);
  EXPECT_GT(all[3].at("usage").at("usd").to_number<double>(), 0);
  auto ledger = read_usage_ledger(*app->store);
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(to_json(ledger[0]).substr(0, 48), R"({"from":"api","kind":"codex","model":"gpt-6-sol")");
  auto request = fake.requests().back();
  EXPECT_EQ(request.at("path"), "/v1/responses");
  EXPECT_EQ(request.at("headers").at("authorization"), json::value("Bearer " + codex_key));
  EXPECT_EQ(request.at("body").at("stream"), true);
  EXPECT_EQ(request.at("body").at("input").at(0).at("content").at(0).at("text"), "Hi");
}

TEST_F(PlainAnswer, GeminiHidesThoughtsCountsThemAndResendsWithoutTheLevelOnce) {
  fake.script(R"({"turns":[{"status":400,"error":"thinking level not supported"},
    {"thinking":"Hmm","text":["A","B"],"usage":{"in":50,"out":5,"thoughts":7}}]})");
  EXPECT_EQ(ask_end("p1", Pick{"gemini", "gemini-4-carbon", "high"}), R"({"end":{}})");
  auto all = news("p1");
  ASSERT_EQ(all.size(), 5u) << news_text("p1");
  EXPECT_EQ(to_json(all[1]), R"({"text":"A"})");
  EXPECT_EQ(to_json(all[2]), R"({"text":"B"})");
  EXPECT_EQ(all[3].at("usage").at("out"), 12);
  auto asked = fake.requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].at("path"), "/v1beta/models/gemini-4-carbon:streamGenerateContent");
  EXPECT_EQ(asked[0].at("headers").at("x-goog-api-key"), json::value(gemini_key));
  EXPECT_TRUE(asked[0].at("body").as_object().contains("generationConfig"));
  EXPECT_FALSE(asked[1].at("body").as_object().contains("generationConfig"));
  auto with_level = asked[0].at("body").as_object();
  with_level.erase("generationConfig");
  EXPECT_EQ(to_json(with_level), to_json(asked[1].at("body")));

  // A second 400 is the answer; without a level there is no resend at all.
  fake.script(R"({"turns":[{"status":400,"error":"no"},{"status":400,"error":"still no"}]})");
  EXPECT_EQ(ask_end("p2", Pick{"gemini", "gemini-4-carbon", "high"}), R"({"end":{"error":"API key call failed (400): still no"}})");
  fake.script(R"({"turns":[{"status":400,"error":"no"},{"text":"never"}]})");
  EXPECT_EQ(ask_end("p3", Pick{"gemini", "gemini-4-carbon"}), R"({"end":{"error":"API key call failed (400): no"}})");
}

TEST_F(PlainAnswer, FailuresInPlainWords) {
  std::string long_message(300, 'm');
  struct Case {
    const char* kind;
    std::string turn;
    std::string end;
  } cases[] = {
      {"codex", R"({"status":401})",
       R"({"error":"OpenAI did not accept your key. Save it again on the Usage and keys page. Your plan was not used instead."})"},
      {"gemini", R"({"status":429})",
       R"({"error":"Google says you are sending too much right now. Wait a minute, then send again."})"},
      {"codex", R"({"status":500,"body":"<html>down</html>"})", R"({"error":"API key call failed (500): "})"},
      {"codex", R"({"status":418,"body":{"error":{"message":42}}})", R"({"error":"API key call failed (418): "})"},
      {"codex", R"({"status":418,"error":")" + long_message + R"("})",
       R"({"error":"API key call failed (418): )" + long_message.substr(0, 250) + R"("})"},
      {"codex", R"({"status":418,"error":"bad key )" + codex_key + R"( given"})", R"({"error":"API key call failed (418): bad key [key] given"})"},
      {"codex", R"({"fail":"The model is overloaded","text":"partial"})", R"({"error":"The model is overloaded"})"},
      {"codex", R"({"stream_events":[{"data":{"type":"response.failed","response":{}}},{"data":{"type":"response.output_text.delta","delta":"after"}}]})",
       R"({"error":"ChatGPT stopped"})"},
      {"gemini", R"({"model":"m","text":["x"],"stream_events":[{"data":{"candidates":[{"content":{"parts":[{"text":"so far"}]}}],"usageMetadata":{"promptTokenCount":9,"candidatesTokenCount":2}}},{"data":{"candidates":[]}},{"data":{"candidates":[]}}],"break_after":1})",
       R"({"error":"The connection broke in the middle of the answer"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string pane = "f" + std::to_string(++n);
    fake.script(R"({"turns":[)" + c.turn + "]}");
    std::string model = std::string(c.kind) == "codex" ? "gpt-6-sol" : "gemini-4-carbon";
    EXPECT_EQ(ask_end(pane, Pick{c.kind, model}), R"({"end":)" + c.end + "}") << c.turn;
  }
  // A Gemini model id that would change the request's path is refused before anything is sent.
  std::size_t asked = fake.requests().size();
  EXPECT_EQ(ask_end("bad-model", Pick{"gemini", "gemini/../x"}), R"({"end":{"error":"That model name does not work"}})");
  EXPECT_EQ(fake.requests().size(), asked);
  // Text after a failure event still reached the page; the cut stream booked what it had counted.
  EXPECT_NE(news_text("f8").find(R"({"text":"after"})"), std::string::npos);
  EXPECT_NE(news_text("f9").find(R"({"usage":{"in":9,"out":2,)"), std::string::npos);
  int gemini_entries = 0;
  for (const auto& entry : read_usage_ledger(*app->store)) {
    if (entry.at("kind") != "gemini") continue;
    ++gemini_entries;
    EXPECT_EQ(entry.at("in"), 9);
  }
  EXPECT_EQ(gemini_entries, 1);
}

TEST_F(PlainAnswer, AStopWhileTheCompanyHoldsTheFirstByteEndsAtOnce) {
  fake.script(R"({"turns":[{"text":"late","delay_ms":20000}]})");
  auto done = ask("p1", Pick{"codex", "gpt-6-sol"});
  for (int i = 0; i < 500 && fake.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(fake.requests().size(), 1u);

  // A second question in the pane meanwhile is refused, and the first stays stoppable.
  auto second = ask("p1", Pick{"codex", "gpt-6-sol"});
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_NE(news_text("p1").find(R"({"end":{"error":"This chat is still answering"}})"), std::string::npos);

  StopRef handle;
  {
    std::lock_guard hold(app->api_stops_lock);
    handle = app->api_stops.at("p1");
  }
  auto signalled = std::chrono::steady_clock::now();
  handle->signal();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto all = news("p1");
  EXPECT_EQ(to_json(all.back()), R"({"end":{"error":"Stopped"}})");
  auto ended = ended_at("p1");
  ASSERT_TRUE(ended);
  // The first end is the refused question's; the stopped one's is the last.
  std::lock_guard hold(lock);
  EXPECT_LT(sent.back().first - signalled, 100ms);
  for (const auto& [at, v] : sent) EXPECT_EQ(to_json(v).find("usage"), std::string::npos);
  std::lock_guard stops(app->api_stops_lock);
  EXPECT_TRUE(app->api_stops.empty());
}
