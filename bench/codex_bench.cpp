// Time from a question to its first piece of text with the real Codex app-server against the loopback
// fake (which answers at once): on a cold pane (the app-server starts, is initialized and opens the
// thread) and on a warm one (the pane's thread answered before), beside the floor: a bare script that
// writes the same JSON-RPC lines to the app-server itself. Medians; it reports, it never fails a run.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "agent_fixture.h"
#include "engines/agents.h"
#include "engines/answer.h"

using namespace corvella;
using namespace corvella::engines;
using bench::median;

namespace {

int run_bench() {
  test::TempDir home, data, bin, run, codex_home, tmp, work;
  if (!test::codex_bin(bin.path) || test::node_program().empty()) {
    std::printf("codex_bench: Codex is not installed (npm ci); nothing measured\n");
    return 0;
  }
  test::FakeModels fake(R"({"turns":[{"text":["Hi"],"usage":{"in":10,"out":2},"repeat":true}]})");
  bench::AgentEnv env(bin.path, home.path, run.path);
  bench::CodexEnv codex(codex_home.path, tmp.path, fake.url());
  Runtime runtime{4, 2};
  std::filesystem::create_directories(data.path / "pictures");
  auto make_app = [&] {
    auto app = bench::agent_app(runtime, data.path);
    app->tools = hub::start_tool_server(runtime.io(), data.path, nullptr).value();
    return app;
  };

  const Pick pick{"codex", "gpt-5.5", std::nullopt, false};

  // Milliseconds from the question to its first text news.
  auto first_text = [&](const std::shared_ptr<App>& app, const std::string& pane,
                        const std::vector<std::string>& chat) -> double {
    return bench::answer_first_text_ms(
        runtime, app, [&] { return bench::question(pane, pick, chat); }, std::chrono::seconds(60));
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

}  // namespace

int main() { return bench::reporting_faults("codex_bench", run_bench); }
