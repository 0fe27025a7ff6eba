// Two figures of team jobs. First, reading a planner's answer of ten tasks wrapped in prose and a code
// fence, beside the floor of Boost.JSON parsing the bare object alone, in the same run (11 alternating
// runs of 2,000 reads each, medians compared). Second, the sends per second of the update step with
// eight threads changing one job of ten tasks, each send serialized as the window shell does before it
// hands the event to the pages. It reports; it never fails a run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/shell.h"
#include "team/jobs.h"
#include "team/plan.h"
#include "util/json.h"

using namespace corvella;

namespace {

constexpr int runs = 11, reads = 2000;

// NOLINTBEGIN(performance-inefficient-string-concatenation): a fixture, made once before any clock runs
std::string plan_object() {
  std::string o = "{\n  \"tasks\": [\n";
  for (int i = 1; i <= 10; ++i) {
    std::string n = std::to_string(i);
    o += "    {\"id\": \"Task " + n + " of the plan\", \"title\": \"Part " + n +
         " of the work\", \"brief\": \"Change the module " + n +
         " so that it reads its settings once and keeps them; done when its tests pass and nothing "
         "else changed.\", \"files\": [\"src/part" + n + "/main.cpp\", \"src/part" + n +
         "/main.h\", \"tests/part" + n + "_test.cpp\"], \"depends_on\": [" +
         (i > 1 ? "\"Task " + std::to_string(i - 1) + " of the plan\"" : std::string()) +
         "], \"tier\": \"" + (i % 3 == 0 ? "think" : "code") + "\", \"check\": \"" + (i % 2 ? "test" : "build") +
         "\"}" + (i < 10 ? ",\n" : "\n");
  }
  return o + "  ]\n}";
}
// NOLINTEND(performance-inefficient-string-concatenation)

volatile std::size_t seen = 0;

void plan_figures() {
  const std::string object = plan_object();
  const std::string answer = "I read the rules files and the file list. The job splits into ten tasks, one per "
                             "module, each waiting for the one before it.\n\n```json\n" +
                             object +
                             "\n```\n\nEach task keeps to its own files; tell me if you want fewer tasks.\n";
  const std::vector<std::string> names{"build", "test", "lint"};
  std::vector<double> floor, reader;
  for (int r = 0; r < runs; ++r) {
    auto t = bench::Clock::now();
    for (int i = 0; i < reads; ++i) {
      auto v = parse_json(object);
      seen = seen + (v ? v->as_object().size() : 0);
    }
    floor.push_back(bench::ms_since(t) / reads);
    t = bench::Clock::now();
    for (int i = 0; i < reads; ++i) {
      auto tasks = team::read_team_plan(answer, names);
      seen = seen + (tasks ? tasks->size() : 0);
    }
    reader.push_back(bench::ms_since(t) / reads);
  }
  double f = bench::median(floor), p = bench::median(reader);
  std::printf("read_team_plan, ten tasks in prose and a fence (%zu bytes): %.1f us a read; "
              "Boost.JSON on the bare object: %.1f us; ratio %.2f (aim: within 3)\n",
              answer.size(), p * 1000, f * 1000, p / f);
}

void update_figures() {
  constexpr int writers = 8;
  constexpr auto span = std::chrono::seconds(2);
  HeadlessShell shell;
  std::atomic<std::size_t> bytes{0};
  // The window shell serializes each payload before it queues it for the pages.
  shell.listen([&](const HeadlessShell::Sent& s) { bytes += json::serialize(s.payload).size(); });
  auto shared = team::make_team_job("Split the settings reading of ten modules", "/src/app", "main", "abc");
  auto tasks = team::read_team_plan(plan_object(), {"build", "test"});
  if (tasks) shared->job.tasks = *tasks;
  std::atomic<bool> go{true};
  std::atomic<std::uint64_t> sends{0};
  std::vector<std::thread> threads;
  threads.reserve(writers);
  auto start = bench::Clock::now();
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      std::uint64_t mine = 0;
      while (go.load(std::memory_order_relaxed)) {
        team::update_team_job(*shared, shell, [w](team::TeamJob& j) { j.tasks[static_cast<std::size_t>(w)].round++; });
        ++mine;
      }
      sends += mine;
    });
  std::this_thread::sleep_for(span);
  go = false;
  for (auto& t : threads) t.join();
  double seconds = bench::ms_since(start) / 1000;
  std::printf("update step, eight writers on one job of ten tasks: %.0f sends a second (%.1f us each, "
              "%zu bytes a snapshot)\n",
              static_cast<double>(sends.load()) / seconds, seconds * 1e6 / static_cast<double>(sends.load()),
              static_cast<std::size_t>(bytes.load() / std::max<std::uint64_t>(sends.load(), 1)));
  shell.listen(nullptr);
}

}  // namespace

int main() {
  plan_figures();
  update_figures();
  return 0;
}
