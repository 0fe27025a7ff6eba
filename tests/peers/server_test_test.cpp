// The server test, the model list's Local group and the load probe against the loopback fake, which
// answers as Ollama, as LM Studio or as a plain OpenAI-compatible server, and against a socket that
// takes connections and never answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/app_state.h"
#include "local/server_test.h"
#include "peer_support.h"

using namespace corvella;
using namespace corvella::local;
using namespace std::chrono_literals;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

// Listens on 127.0.0.1 and never accepts: the system completes each connection, and nothing is said.
struct SilentSocket {
  // The zeroed address leaves the port at 0, so the system picks a free one and getsockname reads
  // it back. Several of these sockets can therefore stand side by side in one test.
  SilentSocket() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(fd, 64);
    url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/v1";
  }
  ~SilentSocket() { ::close(fd); }
  int fd = -1;
  std::string url;
};

// A port on which nothing listens.
std::string refused_url() {
  // The port was free a moment ago and is free again on return, so a connection to it is refused
  // at once. The address is copied out before `gone` is destroyed.
  SilentSocket gone;
  return gone.url;  // closed again when `gone` goes
}

class ServerTest : public ::testing::Test, protected corvella::test::KeyHome {
 protected:
  // Declared before `app`, which keeps a plain pointer to it: members are destroyed in reverse
  // order, so the fixture lets go of the app while the runtime still exists.
  Runtime runtime{4, 2};
  std::shared_ptr<App> app = [this] {
    auto a = std::make_shared<App>();
    a->store = std::make_shared<Store>(data.path);
    a->runtime = &runtime;
    return a;
  }();
  Store& store = *app->store;

  template <class T>
  T run(asio::awaitable<T> a) {
    // The coroutine runs on the runtime while the test thread blocks in get(), which also rethrows
    // what the coroutine throws. There is no time limit, so a call that never ends hangs the test.
    return asio::co_spawn(runtime.io(), std::move(a), asio::use_future).get();
  }
  Result<json::value> test_address(const std::string& url, std::optional<std::string> key = {}) {
    return run(server_test(app, std::nullopt, url, key));
  }
  // Takes the new id from the last entry of the returned list, so it relies on add_server putting
  // the new server at the end. A refusal fails the test without stopping it and gives an empty id.
  std::string add(std::string_view name, std::string_view url, std::string_view key = "") {
    auto added = add_server(store, name, url, key);
    EXPECT_TRUE(added) << added.error();
    return added ? std::string(added->as_array().back().at("id").as_string()) : "";
  }
};

// Ten names in the general list, more than are asked about, and mistral is missing from Ollama's
// own list. The num_ctx line has uneven spaces and a plus sign, and must still be read as 4096.
const char* const as_ollama = R"({"local":{"kind":"ollama"},"models":{
  "openai":["llama3.2:latest","qwen3:8b","mistral","m4","m5","m6","m7","m8","m9","m10"],
  "ollama":[{"id":"llama3.2:latest","show":{"model_info":{"general.architecture":"llama","llama.context_length":131072}}},
            {"id":"qwen3:8b","show":{"parameters":"stop \"<|im_end|>\"\n  num_ctx   +4096 \ntemperature 0.6",
                                     "model_info":{"qwen3.context_length":"big","x.context_length":40960}}},
            "m4","m5","m6","m7","m8","m9","m10"],
  "ollama_running":["llama3.2:latest"]}})";

// qwen2.5 is given no maximum, so the "up to 32k" expected below comes from the fake itself. gemma
// is missing from LM Studio's own list and so has no memory entry.
const char* const as_lmstudio = R"({"local":{"kind":"lmstudio"},"models":{
  "openai":["qwen2.5-7b-instruct","phi-4","gemma"],
  "lmstudio":[{"id":"qwen2.5-7b-instruct","loaded_context_length":4096},
              {"id":"phi-4","state":"not-loaded","max_context_length":16384}]}})";

}  // namespace

TEST_F(ServerTest, OllamaGivesTheModelsAndWhatEachRunsWith) {
  test::FakeModels fake(as_ollama);
  std::string id = add("Fake", fake.url(), "sk-local-0123456789");
  // Only the id is passed; the address and the key have to come from the stored entry, which the
  // bearer check below confirms.
  auto answer = run(server_test(app, id, std::nullopt, std::nullopt));
  ASSERT_TRUE(answer) << answer.error();
  const auto& o = answer->as_object();
  EXPECT_EQ(o.begin()->key(), "models");
  EXPECT_EQ(to_json(o.at("models")),
            R"(["llama3.2:latest","qwen3:8b","mistral","m4","m5","m6","m7","m8","m9","m10"])");
  // The time differs from run to run, so only its type is checked; a whole number may be held as
  // signed or unsigned.
  EXPECT_TRUE(o.at("ms").is_uint64() || o.at("ms").is_int64());
  // Running with 8192 from /api/ps; a num_ctx line but no running; the first context_length that is no
  // number gives no "up to"; mistral is not Ollama's at all. Only the first 8 are asked about.
  EXPECT_EQ(to_json(o.at("memory")),
            R"({"llama3.2:latest":"8k running, up to 128k","qwen3:8b":"4k when loaded",)"
            R"("m4":"up to 8k","m5":"up to 8k","m6":"up to 8k","m7":"up to 8k","m8":"up to 8k"})");
  int shows = 0;
  for (const auto& r : fake.requests()) {
    EXPECT_EQ(r.at("headers").at("authorization").as_string(), "Bearer sk-local-0123456789") << to_json(r);
    shows += r.at("path") == "/api/show";
  }
  // The first eight names are llama3.2, qwen3, mistral and m4 to m8. mistral is asked about too
  // but yields nothing, so eight questions lead to seven entries.
  EXPECT_EQ(shows, 8);
}

TEST_F(ServerTest, LmStudioGivesItsContexts) {
  test::FakeModels fake(as_lmstudio);
  auto answer = test_address(fake.url());
  ASSERT_TRUE(answer) << answer.error();
  // Sizes are shown in units of 1024: 4096 becomes 4k and 16384 becomes 16k.
  EXPECT_EQ(to_json(answer->at("memory")), R"({"qwen2.5-7b-instruct":"4k running, up to 32k","phi-4":"up to 16k"})");
  for (const auto& r : fake.requests()) EXPECT_FALSE(r.at("headers").as_object().contains("authorization"));
}

TEST_F(ServerTest, FailedListsGiveTheirSentences) {
  test::FakeModels other(R"({})");
  // Neither a proxy of the environment nor a redirect takes the key to another host.
  ScopedEnv proxy{"http_proxy", other.url().c_str()}, all{"ALL_PROXY", other.url().c_str()};
  struct Case {
    std::string local, text;
  } cases[] = {
      {R"({"kind":"openai","status":401})", "The server did not accept the key"},
      {R"({"kind":"openai","status":403})", "The server did not accept the key"},
      {R"({"kind":"openai","status":500})", "The server answered with error 500"},
      {R"({"kind":"openai","body":"<html>Log in</html>"})",
       "The server did not answer like an OpenAI-compatible server. Check that the address ends in /v1."},
      {R"({"kind":"openai","status":302,"body":"","headers":{"location":")" + other.url() + R"(/v1/models"}})",
       "The server answered with error 302"},
  };
  test::FakeModels fake(R"({})");
  for (const auto& c : cases) {
    fake.script(R"({"local":)" + c.local + "}");
    auto answer = test_address(fake.url(), "  sk-typed-0123456789 ");
    EXPECT_EQ(answer ? to_json(*answer) : answer.error(), c.text) << c.local;
  }
  EXPECT_TRUE(other.requests().empty());
  // The spaces typed around the key are gone from the header. This request belongs to the last
  // case, the redirect.
  EXPECT_EQ(fake.requests().back().at("headers").at("authorization").as_string(), "Bearer sk-typed-0123456789");

  fake.script(R"({"local":{"kind":"openai"},"models":{"openai":[]}})");
  auto empty = test_address(fake.url());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(to_json(empty->at("models")), "[]");
  EXPECT_EQ(to_json(empty->at("memory")), "{}");
}

TEST_F(ServerTest, AServerThatIsNotThereOrNotListed) {
  auto refused = test_address(refused_url());
  EXPECT_EQ(refused ? "" : refused.error(), "The server is not answering. Is it on, and is this computer on the same network?");
  auto gone = run(server_test(app, std::string("s0000000000"), std::nullopt, std::nullopt));
  EXPECT_EQ(gone ? "" : gone.error(), "That server is not in the list any more");
  auto bad = test_address("http://example.com");
  EXPECT_FALSE(bad);
}

TEST_F(ServerTest, TheLocalGroupAsksEveryServerAtOnce) {
  test::FakeModels fake(R"({"models":{"openai":["a","b"]}})");
  SilentSocket silent1, silent2;
  add("Silent one", silent1.url);
  std::string id = add("Fake box", fake.url());
  add("Silent two", silent2.url);
  auto started = Clock::now();
  auto entries = run(local_models(app));
  auto took = Clock::now() - started;
  // Asked one after the other, the two silent servers alone would take 4 seconds. The lower bound
  // shows that they were really waited for.
  EXPECT_LT(took, 3500ms) << "each server has 2 seconds, all at the same time";
  EXPECT_GE(took, 1900ms);
  // Keeps the entries whose id starts with the fake's, so models of another server in the group
  // cannot upset the comparison.
  json::array fakes;
  for (auto& e : entries)
    if (e.at("id").as_string().starts_with(id)) fakes.push_back(e);
  EXPECT_EQ(to_json(fakes),
            R"([{"id":")" + id + R"(#a","name":"a","note":"On Fake box","server":"Fake box","levels":[],"level":null},)"
            R"({"id":")" + id + R"(#b","name":"b","note":"On Fake box","server":"Fake box","levels":[],"level":null}])");
  for (auto& e : entries) EXPECT_FALSE(e.at("server") == "Silent one" || e.at("server") == "Silent two");

  // A built-in server's entries read as this computer's.
  ModelServer built_in{fake.url() + "/v1", "Ollama", fake.url() + "/v1", true};
  // An entry's id is the server's id, a # and the model's name; here the server's id is its
  // address.
  auto own = run(local_model_group(built_in, std::nullopt));
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(to_json(own[0]), R"({"id":")" + fake.url() +
                                 R"(/v1#a","name":"a","note":"Free, runs on this computer","server":"This computer","levels":[],"level":null})");
}

TEST_F(ServerTest, TheProbeEndsWithinItsTime) {
  test::FakeModels fake(as_ollama);
  ModelServer server{"", "Fake", fake.url() + "/v1", false};
  // The name is matched without regard to case and without the tag: Llama3.2 finds
  // llama3.2:latest. The script's maximum of 131072 is not expected in the state.
  EXPECT_EQ(run(probe_load_state(server, std::nullopt, "Llama3.2")),
            (LoadState{.running_ctx = 8192, .from_ollama = true, .loaded = LoadState::Loaded::yes}));
  fake.script(as_lmstudio);
  // The same address now answers as LM Studio, so the kind found by the first probe must not be
  // carried over.
  EXPECT_EQ(run(probe_load_state(server, std::nullopt, "phi-4")),
            (LoadState{.max_ctx = 16384, .loaded = LoadState::Loaded::no}));
  // An unknown model gives the default state, the same as a server that never answers, so a caller
  // cannot tell the two apart.
  EXPECT_EQ(run(probe_load_state(server, std::nullopt, "not-there")), LoadState{});

  SilentSocket silent;
  ModelServer hung{"", "Hung", silent.url, false};
  auto started = Clock::now();
  EXPECT_EQ(run(probe_load_state(hung, std::nullopt, "x")), LoadState{});
  auto took = Clock::now() - started;
  // The probe has to give up at about 1.5 seconds; a much quicker end would mean that it was
  // turned away rather than left waiting.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 1800ms);
}
