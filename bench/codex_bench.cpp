// Time from a question to its first piece of text with the real Codex app-server against the loopback
// fake (which answers at once): on a cold pane (the app-server starts, is initialized and opens the
// thread) and on a warm one (the pane's thread answered before), beside the floor: a bare script that
// writes the same JSON-RPC lines to the app-server itself. Medians; it reports, it never fails a run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>

#include "engines/agents.h"
#include "engines/answer.h"
#include "peer_support.h"
#include "shell/app_state.h"

using namespace corvella;
using namespace corvella::engines;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  test::TempDir home, data, bin, run, codex_home, tmp, work;
  if (!test::codex_bin(bin.path) || test::node_program().empty()) {
    std::printf("codex_bench: Codex is not installed (npm ci); nothing measured\n");
    return 0;
  }
  test::FakeModels fake(R"({"turns":[{"text":["Hi"],"usage":{"in":10,"out":2},"repeat":true}]})");
  test::write_file(codex_home.path / "config.toml",
                   "model = \"gpt-5.5\"\nmodel_provider = \"fake\"\ncheck_for_update_on_startup = false\n\n[model_providers.fake]\nname = \"fake\"\nbase_url = \"" +
                       fake.url() + "/v1\"\nenv_key = \"OPENAI_API_KEY\"\nwire_api = \"responses\"\n[features]\nplugins = false\n[analytics]\nenabled = false\n");
  test::ScopedEnv path{"PATH", (bin.path.string() + ":/usr/bin:/bin").c_str()}, h{"HOME", home.path.c_str()},
      ch{"CODEX_HOME", codex_home.path.c_str()}, key{"OPENAI_API_KEY", "sk-dummy"}, t{"TMPDIR", tmp.path.c_str()},
      rt{"XDG_RUNTIME_DIR", run.path.c_str()};
  Runtime runtime{4, 2};
  std::filesystem::create_directories(data.path / "pictures");
  auto make_app = [&] {
    auto app = std::make_shared<App>();
    app->store = std::make_shared<Store>(data.path);
    app->runtime = &runtime;
    app->tools = hub::start_tool_server(runtime.io(), data.path, nullptr).value();
    app->engines = std::make_shared<EngineState>();
    return app;
  };

  // Milliseconds from the question to its first text news.
  auto first_text = [&](const std::shared_ptr<App>& app, const std::string& pane, std::vector<std::string> chat) -> double {
    auto start = Clock::now();
    auto got = std::make_shared<std::promise<Clock::time_point>>();
    auto once = std::make_shared<std::once_flag>();
    NewsFn sink = [got, once](const json::value& v) {
      const json::value* news = member(v, "news");
      if (news && text_member(*news, "text")) std::call_once(*once, [&] { got->set_value(Clock::now()); });
    };
    Question q;
    q.pane = pane;
    q.pick = Pick{"codex", "gpt-5.5", std::nullopt, false};
    for (std::size_t i = 0; i < chat.size(); ++i)
      q.messages.push_back(Message{i % 2 ? "assistant" : "user", chat[i], std::nullopt, {}, {}});
    auto end = asio::co_spawn(runtime.io(), answer_chat(app, sink, std::move(q)), asio::use_future);
    auto first = got->get_future();
    if (first.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return -1;
    auto at = first.get();
    end.wait();
    return std::chrono::duration<double, std::milli>(at - start).count();
  };

  std::vector<double> cold, warm;
  for (int i = 0; i < 5; ++i) {
    auto app = make_app();  // a new app: a new app-server for its first question
    cold.push_back(first_text(app, "cold", {"Hello"}));
  }
  {
    auto app = make_app();
    std::vector<std::string> chat{"Hello"};
    first_text(app, "warm", chat);
    for (int i = 0; i < 10; ++i) {
      chat.insert(chat.end(), {"Hi", "Again"});
      warm.push_back(first_text(app, "warm", chat));
    }
  }
  std::string out = (tmp.path / "bare.txt").string();
  std::string command = "'" + test::node_program().string() + "' '" +
                        (test::source_dir() / "bench/codex_bare.mjs").string() + "' '" + (bin.path / "codex").string() +
                        "' '" + work.path.string() + "' 10 > '" + out + "' 2>/dev/null";
  double bare = std::system(command.c_str()) == 0 ? std::atof(test::read_file(out).c_str()) : -1;
  std::printf("codex_bench: ask to first text: cold %.0f ms (median of 5), warm %.1f ms (median of 10); "
              "bare script on a warm thread %.1f ms (median of 10); warm/bare %.2f\n",
              median(cold), median(warm), bare, bare > 0 ? median(warm) / bare : 0.0);
  runtime.stop();
  return 0;
}
