// The `models` command with every source answering (the real Claude Code, Codex app-server and Gemini
// CLI against the loopback fake, which also serves as a model server), beside the slowest source asked
// alone in the same run: the sources are asked at once, so the command should take about as long as
// that one. Each run uses a new application, so the agents start cold every time. Medians; it reports,
// it never fails a run.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>

#include "agent_fixture.h"
#include "engines/models.h"
#include "local/server_test.h"
#include "local/servers.h"

using namespace corvella;
using namespace corvella::engines;
using bench::Clock;
using bench::median;

namespace {

int run_bench() {
  test::TempDir home, data, bin, run, codex_home, tmp;
  if (!test::claude_bin(bin.path) || !test::codex_bin(bin.path) || !test::gemini_bin(bin.path, "gemini-2.5-pro")) {
    std::printf("models_bench: the agent programs are not installed (npm ci); nothing measured\n");
    return 0;
  }
  test::FakeModels fake(R"({"turns":[{"text":["Hi"],"usage":{"in":10,"out":2},"repeat":true}],
                            "models":{"openai":["llama-a","llama-b"]}})");
  bench::AgentEnv env(bin.path, home.path, run.path);
  bench::ClaudeEnv claude(fake.url(), "ANTHROPIC_API_KEY", "sk-dummy");
  bench::CodexEnv codex(codex_home.path, tmp.path, fake.url());
  test::ScopedEnv gkey{"GEMINI_API_KEY", "dummy"}, gbase{"GOOGLE_GEMINI_BASE_URL", fake.url().c_str()};
  Runtime runtime{4, 2};
  {
    Store store(data.path);
    (void)local::add_server(store, "Box", fake.url(), "");
  }
  // Milliseconds of one awaited call on a new application.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto timed = [&](const std::function<asio::awaitable<void>(std::shared_ptr<App>)>& work) {
    auto app = bench::agent_app(runtime, data.path);
    auto start = Clock::now();
    asio::co_spawn(runtime.io(), work(app), asio::use_future).get();
    return bench::ms_since(start);
  };
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto source = [](const std::function<asio::awaitable<ModelSource>(std::shared_ptr<App>)>& f) {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the copy constructor of a lambda
    return [f](std::shared_ptr<App> app) -> asio::awaitable<void> {
      auto asking = f(app);
      (void)co_await std::move(asking);
    };
  };
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a struct, not a coroutine
  struct Row {
    const char* name;
    std::function<asio::awaitable<void>(std::shared_ptr<App>)> work;
    std::vector<double> ms;
  } rows[] = {
      {"claude alone", source([](auto app) { return claude_models(app); }), {}},
      {"codex alone", source([](auto app) { return agent_model_group("codex", app); }), {}},
      {"gemini alone", source([](auto app) { return agent_model_group("gemini", app); }), {}},
      {"local alone",
       [](std::shared_ptr<App> app) -> asio::awaitable<void> {
         auto listing = local::local_models(app);
         (void)co_await std::move(listing);
       },
       {}},
      {"models",
       [](std::shared_ptr<App> app) -> asio::awaitable<void> {
         auto body = models_body(app);
         (void)co_await std::move(body);
       },
       {}},
  };
  for (int i = 0; i < 5; ++i)
    for (auto& row : rows) row.ms.push_back(timed(row.work));
  double slowest = 0;
  for (int i = 0; i < 4; ++i) slowest = std::max(slowest, median(rows[i].ms));
  for (const auto& row : rows) std::printf("models_bench: %-13s %8.1f ms (median of 5)\n", row.name, median(row.ms));
  std::printf("models_bench: models / slowest source alone = %.2f (aim: within 1.2)\n", median(rows[4].ms) / slowest);
  return 0;
}

}  // namespace

int main() { return bench::reporting_faults("models_bench", run_bench); }
