// Time from a ChatGPT question on a saved key (no folder: the plain answer over the company's HTTP API)
// to its first text news, beside curl -N sending the same request body with the same headers to the
// same loopback fake and reading its first byte, in the same run. Median of 30 each, taken in turn. It
// reports; it never fails a run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>

#include "api/requests.h"
#include "engines/answer.h"
#include "peer_support.h"
#include "shell/app_state.h"
#include "store/keys.h"

using namespace corvella;
using namespace corvella::engines;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string find_program(const char* name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

}  // namespace

int main() {
  std::string curl = find_program("curl");
  test::TempDir data, run, xdg;
  test::FakeModels fake(R"({"turns":[{"text":["First ","second"],"usage":{"in":10,"out":2},"repeat":true}]})");
  test::ScopedEnv t{"CORVELLA_TEST", "1"}, api{"CORVELLA_TEST_API", fake.url().c_str()}, x{"XDG_DATA_HOME", xdg.path.c_str()},
      rt{"XDG_RUNTIME_DIR", run.path.c_str()}, bus{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  Runtime runtime{4, 2};
  auto app = std::make_shared<App>();
  std::filesystem::create_directories(data.path / "pictures");
  app->store = std::make_shared<Store>(data.path);
  app->runtime = &runtime;
  app->engines = std::make_shared<EngineState>();
  const std::string key = "sk-proj-bench0123456789abcdef";
  if (!save_locked_key(*app->store, "codex", key)) {
    std::printf("key_answer_bench: the key could not be locked; nothing measured\n");
    return 0;
  }
  Pick pick{"codex", "gpt-6-sol", std::nullopt, false};
  std::vector<Message> chat{Message{"user", "Hello", std::nullopt, {}, {}}};

  // Milliseconds from the question to its first text news.
  auto first_text = [&](int i) -> double {
    auto start = Clock::now();
    auto got = std::make_shared<std::promise<Clock::time_point>>();
    auto once = std::make_shared<std::once_flag>();
    NewsFn sink = [got, once](const json::value& v) {
      const json::value* news = member(v, "news");
      if (news && text_member(*news, "text")) std::call_once(*once, [&] { got->set_value(Clock::now()); });
    };
    Question q{"bench-" + std::to_string(i), pick, chat, std::nullopt, true, {}};
    auto end = asio::co_spawn(runtime.io(), answer_chat(app, sink, std::move(q)), asio::use_future);
    auto first = got->get_future();
    if (first.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return -1;
    auto at = first.get();
    end.wait();
    return std::chrono::duration<double, std::milli>(at - start).count();
  };

  // The same request for curl, the headers from a file so that the key is on no command line.
  auto request = api::api_request_body(pick, chat, "").value();
  test::write_file(data.path / "body.json", to_json(request.body));
  test::write_file(data.path / "headers.txt", "Content-Type: application/json\nAuthorization: Bearer " + key + "\n");
  std::string curl_line = curl + " -sN -o /dev/null -w '%{time_starttransfer}' -X POST -H @" + (data.path / "headers.txt").string() +
                          " --data-binary @" + (data.path / "body.json").string() + " " + fake.url() + request.path;
  // Milliseconds from curl's start of the transfer to its first byte, by curl's own clock.
  auto curl_first_byte = [&]() -> double {
    FILE* p = popen(curl_line.c_str(), "r");
    if (!p) return -1;
    double seconds = -1;
    if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
    pclose(p);
    return seconds * 1000;
  };

  std::vector<double> ours, floor;
  for (int i = 0; i < 30; ++i) {
    ours.push_back(first_text(i));
    if (!curl.empty()) floor.push_back(curl_first_byte());
  }
  double o = median(ours), c = median(floor);
  if (curl.empty()) {
    std::printf("key_answer_bench: ask to first text, median of 30: %.2f ms (no curl for the floor)\n", o);
  } else {
    std::printf("key_answer_bench: ask to first text, median of 30: %.2f ms; curl -N first byte: %.2f ms; aim %.2f ms\n", o, c,
                c * 1.2 + 5);
  }
  runtime.stop();
  return 0;
}
