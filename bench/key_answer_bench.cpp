// Time from a ChatGPT question on a saved key (no folder: the plain answer over the company's HTTP API)
// to its first text news, beside curl -N sending the same request body with the same headers to the
// same loopback fake and reading its first byte, in the same run. Median of 30 each, taken in turn. It
// reports; it never fails a run.
#include <chrono>
#include <cstdio>
#include <string>

#include "agent_fixture.h"
#include "api/requests.h"
#include "engines/answer.h"
#include "store/keys.h"

using namespace corvella;
using namespace corvella::engines;

namespace {

int run_bench() {
  std::string curl = bench::system_program("curl");
  test::TempDir data, run, xdg;
  test::FakeModels fake(R"({"turns":[{"text":["First ","second"],"usage":{"in":10,"out":2},"repeat":true}]})");
  bench::TestApiEnv api(fake.url());
  bench::NoBusEnv env(xdg.path, run.path);
  Runtime runtime{4, 2};
  std::filesystem::create_directories(data.path / "pictures");
  auto app = bench::agent_app(runtime, data.path);
  const std::string key = "sk-proj-bench0123456789abcdef";
  if (!save_locked_key(*app->store, "codex", key)) {
    std::printf("key_answer_bench: the key could not be locked; nothing measured\n");
    return 0;
  }
  Pick pick{"codex", "gpt-6-sol", std::nullopt, false};
  std::vector<Message> chat{Message{"user", "Hello", std::nullopt, {}, {}}};

  // Milliseconds from the question to its first text news.
  auto first_text = [&](int i) -> double {
    return bench::answer_first_text_ms(
        runtime, app, [&] { return Question{"bench-" + std::to_string(i), pick, chat, std::nullopt, true, {}}; },
        std::chrono::seconds(30));
  };

  // The same request for curl, the headers from a file so that the key is on no command line.
  auto request = api::api_request_body(pick, chat, "").value();
  test::write_file(data.path / "body.json", to_json(request.body));
  test::write_file(data.path / "headers.txt", "Content-Type: application/json\nAuthorization: Bearer " + key + "\n");
  std::string curl_line = curl + " -sN -o /dev/null -w '%{time_starttransfer}' -X POST -H @" + (data.path / "headers.txt").string() +
                          " --data-binary @" + (data.path / "body.json").string() + " " + fake.url() + request.path;
  bench::first_text_beside_curl("key_answer_bench", 30, first_text, curl, curl_line);
  runtime.stop();
  return 0;
}

}  // namespace

int main() { return bench::reporting_faults("key_answer_bench", run_bench); }
