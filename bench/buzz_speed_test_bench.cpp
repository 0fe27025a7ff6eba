// The speed test of one model whose fake answers at once, beside five bare Buzz model steps with the same
// pictures and messages, in the same run: what the test adds around the steps (the warm-up, preparing
// the pictures, the race with the limit, the scoring and the save). Medians, taken in turn. It reports;
// it never fails a run.
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "buzz/buzz_models.h"
#include "buzz/model_step.h"
#include "buzz/speed_test.h"
#include "buzz/test_screens.h"
#include "engines/buzz_process.h"
#include "engines/buzz_step.h"

using namespace corvella;

namespace {

// Both sides go through the same fake, model and app, so the gap between the two medians is what
// the speed test itself adds. A missing model, server or picture ends the run early with 0.
int run_bench() {
  test::TempDir data, run, xdg;
  test::FakeModels fake(R"({"local":{"kind":"openai"},"models":{"openai":["qwen2.5-vl"]},
                            "turns":[{"match":{"api":"chat"},"text":["click 1130 ","652 \"Save\""],"repeat":true}]})");
  bench::NoBusEnv env(xdg.path, run.path);
  Runtime runtime{4, 2};
  auto app = bench::agent_app(runtime, data.path);
  auto added = bench::fake_server_model(*app, fake, "qwen2.5-vl", "buzz_speed_test_bench");
  if (!added) return 0;
  const std::string model = *added;
  // The id here must be the one the store gave the server's model, since the pick below is built
  // from it: a server id of s1 gives "local|s1#qwen2.5-vl". The file is written before the list is
  // asked for.
  test::write_file(data.path / "models.json",
                   R"([{"id":"local","models":[{"id":")" + model + R"(","name":"qwen2.5-vl","server":"Fake"}]}])");
  buzz::set_buzz_model_hooks(buzz::BuzzModelHooks{
      engines::buzz_model_step, [](App& a, std::string_view turn) { engines::stop_buzz_turn(a, turn); },
      engines::start_buzz_claude});
  const std::string id = "local|" + model;
  auto list = buzz::buzz_test_models(*app, {id});
  if (list.empty()) {
    std::printf("buzz_speed_test_bench: the model is not in Buzz's list; nothing measured\n");
    return 0;
  }

  // Pictures are prepared here, before any clock starts, so the bare steps don't pay for that work
  // while the speed test does. Tasks are numbered from 1, and a case whose image matches no screen
  // adds no step.
  std::vector<std::pair<std::string, std::string>> steps;  // message, JPEG
  auto cases = buzz::buzz_test_cases();
  for (std::size_t c = 0; c < cases.size(); ++c) {
    for (const auto& s : buzz::test_screens()) {
      if (s.name != cases[c].image) continue;
      auto jpeg = buzz::prepared_picture(s.png);
      if (!jpeg) return 0;
      steps.emplace_back("NEW TASK, forget any earlier screen. Task " + std::to_string(c + 1) + ": " + cases[c].ask, *jpeg);
    }
  }

  // Each step is waited for before the next starts, so the figure is the sum of the steps; get()
  // also rethrows a step's fault, which ends the benchmark.
  auto bare = [&] {
    for (std::size_t c = 0; c < steps.size(); ++c) {
      asio::co_spawn(runtime.io(),
                     engines::buzz_model_step(app, list[0], steps[c].first, steps[c].second,
                                              "bench-" + std::to_string(c), [](const json::value&) {}),
                     asio::use_future)
          .get();
    }
  };
  // Once false it stays false, the untimed round included, so one wrongly scored test marks the
  // whole report.
  bool all_right = true;
  auto whole = [&] {
    auto done = asio::co_spawn(runtime.io(), buzz::buzz_speed_test(app, {id}), asio::use_future).get();
    // The one canned reply, a click at 1130 652 on "Save", is expected to be right for exactly one
    // case.
    all_right = all_right && done && member(*done, "last") &&
                count_of(member(member(*done, "last")->at("rows").at(0), "right")) == 1;
  };

  // One untimed round of each keeps first-use costs out of the medians.
  bare();
  whole();
  std::vector<double> bare_ms, test_ms;
  constexpr int runs = 10;
  for (int i = 0; i < runs; ++i) {
    auto start = bench::Clock::now();
    bare();
    bare_ms.push_back(bench::ms_since(start));
    start = bench::Clock::now();
    whole();
    test_ms.push_back(bench::ms_since(start));
  }
  const double b = bench::median(bare_ms), t = bench::median(test_ms);
  std::printf("buzz_speed_test_bench: one model's test, median of %d: %.2f ms; five bare steps: %.2f ms; aim %.2f ms%s\n",
              runs, t, b, 1.2 * b, all_right ? "" : " (the answers were not scored as expected)");
  buzz::set_buzz_model_hooks({});
  runtime.stop();
  return 0;
}

}  // namespace

int main() { return bench::reporting_faults("buzz_speed_test_bench", run_bench); }
