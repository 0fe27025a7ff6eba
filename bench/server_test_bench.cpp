// The Model servers page's test of a server, timed against the loopback fake answering as Ollama with
// one model: the model list, /api/ps and one /api/show, made one after another as the test makes them.
// The floor is the curl program fetching the same /v1/models and then /api/ps from the same fake in the
// same run, and, as a second floor without the cost of starting a program, the same two requests through
// the shared HTTP client in this process. It reports; it never fails because a machine is slow.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/app_state.h"
#include "local/client.h"
#include "local/server_test.h"
#include "util/process.h"

using namespace corvella;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using bench::Clock;

namespace {

constexpr int runs = 60;
constexpr int warm_up = 5;

template <class T>
T run(Runtime& rt, asio::awaitable<T> a) {
  return asio::co_spawn(rt.io(), std::move(a), asio::use_future).get();
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once, while they live
asio::awaitable<int> curl_once(asio::io_context& io, const fs::path& curl, const std::string& url) {
  auto child = ChildProcess::start(io, {curl, {"-s", "-o", "/dev/null", url}, std::nullopt, child_environment()});
  if (!child) co_return -1;
  (*child)->read_lines([](std::string_view) {}, [] {});
  co_return co_await (*child)->wait_exit();
}

}  // namespace

int main() {
  auto node = find_program("node"), curl = find_program("curl");
  if (!node || !curl) {
    std::printf("server_test_bench: needs node and curl on PATH\n");
    return 0;
  }
  // The source tree as the build names it: __FILE__ may be relative to the build folder.
  const fs::path source = CORVELLA_SOURCE_DIR;
  test::TempDir tmp;
  const fs::path& folder = tmp.path;
  {
    std::FILE* f = std::fopen((folder / "script.json").c_str(), "w");
    std::fputs(R"({"local":{"kind":"ollama"},"models":{"openai":["llama3.2:latest"],"ollama":["llama3.2:latest"]}})", f);
    std::fclose(f);
  }
  Runtime runtime{4, 2};
  auto fake = ChildProcess::start(runtime.io(), {*node,
                                                 {(source / "tests/fakes/model_server.mjs").string(), "--script",
                                                  (folder / "script.json").string()},
                                                 std::nullopt,
                                                 child_environment()});
  if (!fake) {
    std::printf("server_test_bench: the fake did not start: %s\n", fake.error().c_str());
    return 0;
  }
  std::promise<std::string> port_line;
  bool said = false;
  (*fake)->read_lines(
      [&](std::string_view line) {
        if (!said) port_line.set_value(std::string(line));
        said = true;
      },
      [] {});
  auto port_future = port_line.get_future();
  if (port_future.wait_for(10s) != std::future_status::ready) {
    std::printf("server_test_bench: the fake gave no port\n");
    return 0;
  }
  auto port = parse_json(port_future.get());
  std::string base = "http://127.0.0.1:" + std::to_string(port ? port->at("port").to_number<int>() : 0);

  auto app = std::make_shared<App>();
  app->store = std::make_shared<Store>(folder);
  app->runtime = &runtime;
  std::vector<double> tests, floors, in_process;
  std::size_t models = 0;
  for (int i = 0; i < warm_up + runs; ++i) {
    auto started = Clock::now();
    auto answer = run(runtime, local::server_test(app, std::nullopt, base, std::nullopt));
    double took = bench::ms_since(started);
    if (!answer) {
      std::printf("server_test_bench: the test failed: %s\n", answer.error().c_str());
      break;
    }
    models = answer->at("models").as_array().size();
    if (i >= warm_up) tests.push_back(took);

    started = Clock::now();
    int a = run(runtime, curl_once(runtime.io(), *curl, base + "/v1/models"));
    int b = run(runtime, curl_once(runtime.io(), *curl, base + "/api/ps"));
    took = bench::ms_since(started);
    if (a != 0 || b != 0) std::printf("server_test_bench: curl failed (%d, %d)\n", a, b);
    if (i >= warm_up) floors.push_back(took);

    started = Clock::now();
    auto list = http::fetch(local::local_request("GET", base + "/v1/models"));
    auto ps = http::fetch(local::local_request("GET", base + "/api/ps"));
    took = bench::ms_since(started);
    if (list.status != 200 || ps.status != 200) std::printf("server_test_bench: a request failed\n");
    if (i >= warm_up) in_process.push_back(took);
  }
  if (!tests.empty() && !floors.empty()) {
    double test = bench::median(tests), floor = bench::median(floors);
    std::printf("server_test against the fake as Ollama (%zu model, 3 requests), median of %d: %.2f ms\n", models,
                runs, test);
    std::printf("floor, curl of /v1/models then /api/ps (2 processes), median of %d: %.2f ms\n", runs, floor);
    std::printf("the same two requests through the HTTP client in this process, median of %d: %.2f ms\n", runs,
                bench::median(in_process));
    std::printf("aim: within 1.5 x floor + 10 ms = %.2f ms: %s\n", 1.5 * floor + 10,
                test <= 1.5 * floor + 10 ? "met" : "not met");
  }
  (*fake)->kill_tree();
  return 0;
}
