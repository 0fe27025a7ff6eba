// Time from a Buzz model step on a model server, with its screen picture, to its first text piece,
// beside curl -N sending the same /chat/completions body to the same loopback fake and reading its first
// byte, in the same run. Medians, taken in turn. It reports; it never fails a run.
#include <chrono>
#include <cstdio>
#include <string>

#include "agent_fixture.h"
#include "engines/buzz_step.h"
#include "local/servers.h"

using namespace corvella;

namespace {

int run_bench() {
  std::string curl = bench::system_program("curl");
  test::TempDir data, run, xdg;
  test::FakeModels fake(R"({"local":{"kind":"openai"},"models":{"openai":["qwen"]},
                            "turns":[{"match":{"api":"chat"},"text":["click 1130 ","652 \"Save\""],"repeat":true}]})");
  bench::NoBusEnv env(xdg.path, run.path);
  Runtime runtime{4, 2};
  auto app = bench::agent_app(runtime, data.path);
  auto added = bench::fake_server_model(*app, fake, "qwen", "buzz_step_bench");
  if (!added) return 0;
  std::string model = *added;
  buzz::BuzzModel local{"local|" + model, "local", model, std::nullopt, "qwen (Fake)", false, ""};
  std::string picture = test::read_file(std::filesystem::path(CORVELLA_SOURCE_DIR) / "tests/unit/fixtures/buzz/screen.jpg");

  auto first_text = [&](int) -> double {
    return bench::first_text_ms(
        runtime,
        [&](engines::NewsFn news) {
          return engines::buzz_model_step(app, local, "Save the file.", picture, "run-bench", std::move(news));
        },
        std::chrono::seconds(30), bench::bare_text);
  };

  // The body the step sends, taken from the fake's log after one step.
  first_text(0);
  json::value body;
  for (const auto& r : fake.requests())
    if (auto p = text_member(r, "path"); p && p->ends_with("/chat/completions")) body = *member(r, "body");
  test::write_file(data.path / "body.json", to_json(body));
  std::string curl_line =
      curl + " -sN -o /dev/null -w '%{time_starttransfer}' -X POST -H 'Content-Type: application/json'" +
      " --data-binary @" + (data.path / "body.json").string() + " " + fake.url() + "/v1/chat/completions";
  bench::first_text_beside_curl("buzz_step_bench", 30, first_text, curl, curl_line, 1.3, 20);
  runtime.stop();
  return 0;
}

}  // namespace

int main() { return bench::reporting_faults("buzz_step_bench", run_bench); }
