// The page's poll, schedule_due, over 1,000 tasks of mixed kinds of which none is due, beside its floor
// measured in the same run: the store's bare read and write of the same section. Reports; never fails.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <vector>

#include "bench_support.h"
#include "schedule/commands.h"
#include "schedule/due.h"
#include "store/store.h"

using namespace corvella;
using namespace corvella::schedule;
namespace fs = std::filesystem;

namespace {

constexpr int runs = 21;

// Each step's runs, none of them untimed first.
template <class F>
double median_ms(F&& f) {
  return bench::median_ms(runs, f, bench::Warm::no);
}

// Tasks as a running schedule holds them: made a month ago, each with the latest run it was owed.
std::vector<Task> mixed_tasks(std::int64_t now) {
  std::vector<Task> tasks;
  for (int i = 0; i < 1000; ++i) {
    Task t;
    t.id = "task-" + std::to_string(i);
    t.name = "Task " + std::to_string(i);
    t.prompt = "Look at the overnight builds and write a short summary of what failed and why.";
    t.pick = json::object{{"kind", "claude"}, {"model", "opus"}, {"level", "high"}, {"fast", false}};
    char time[6];
    std::snprintf(time, sizeof time, "%02d:%02d", i % 24, (i * 7) % 60);
    switch (i % 5) {
      case 0: t.when = {"daily", time}; break;
      case 1: t.when = {"hours", time, {}, static_cast<std::uint32_t>(1 + i % 12)}; break;
      case 2: t.when = {"weekly", time, {}, {}, static_cast<std::uint32_t>(i % 7)}; break;
      case 3: t.when = {"weekdays", time}; break;
      default: t.when = {"once", time, "2027-03-0" + std::to_string(1 + i % 9)}; break;
    }
    t.made = now - 30LL * 86400;
    auto owed = due_runs(t.when, now - catch_up_seconds, now);
    if (!owed.empty()) t.last = owed.back();
    t.ran = t.last;
    tasks.push_back(std::move(t));
  }
  return tasks;
}

}  // namespace

int main() {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  test::TempDir tmp;
  const fs::path& dir = tmp.path;
  Store store(dir);
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  json::value section = json::object{{"tasks", task_list_json(mixed_tasks(now))}};
  if (!store_write(store, "schedule", section)) std::abort();
  std::size_t bytes = fs::file_size(section_path(dir, "schedule"));

  double floor = median_ms([&] {
    auto read = store_read(store, "schedule");
    if (!read || !store_write(store, "schedule", *read)) std::abort();
  });
  double due = median_ms([&] {
    auto r = due_tasks(store, now);
    if (!r || !r->as_array().empty()) std::abort();
  });
  double list = median_ms([&] { (void)list_tasks(store, now); });
  // The part that is the schedule's own: the records read and written and the due times, in memory.
  double records = median_ms([&] {
    auto tasks = read_task_list(section.at("tasks"));
    if (!tasks) std::abort();
    volatile std::size_t n = task_list_json(*tasks).size();
    (void)n;
  });
  double times = median_ms([&] {
    auto tasks = read_task_list(section.at("tasks"));
    for (const auto& t : *tasks)
      if (!due_runs(t.when, std::max(t.last.value_or(t.made), now - catch_up_seconds), now).empty()) std::abort();
  });

  std::printf("schedule section: 1000 tasks of five kinds, %.1f kB, none due\n", static_cast<double>(bytes) / 1e3);
  std::printf("store read + write  %8.2f ms  (floor)\n", floor);
  std::printf("schedule_due        %8.2f ms\n", due);
  std::printf("schedule_list       %8.2f ms  (read and next runs, no write)\n", list);
  std::printf("  of which records %6.2f ms, records and due times %6.2f ms\n", records, times);
  std::printf("due / floor = %.2f\n", due / floor);
}
