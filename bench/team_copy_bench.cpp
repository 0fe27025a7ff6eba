// What the user waits for when team mode starts a task and when it plans. First, make_task_copy on a
// repository of 100,000 tracked files beside a bare `git worktree add` of the same repository at the same
// commit, in the same run (4 runs each, each going first in turn, medians compared; each copy is taken away
// again before the next, so that the run holds at most three checkouts on disk). Second, team_plan's answer to the
// "plan" event with the planner's answer given at once, so that only our own work (the checks, git, the
// rules, the file list and the plan reading) is timed. It reports; it never fails a run.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "bench_support.h"
#include "core/app_state.h"
#include "core/application.h"
#include "projects/git_runner.h"
#include "team/git.h"
#include "team/planning.h"
#include "util/json.h"

using namespace corvella;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

constexpr int runs = 4;
constexpr int file_total = 100'000;

bool git(const fs::path& folder, const std::vector<std::string>& args) {
  auto r = projects::git_checked(folder, args);
  if (!r) std::fprintf(stderr, "git %s: %s\n", args[0].c_str(), r.error().c_str());
  return r.has_value();
}

fs::path make_repository(const fs::path& root) {
  fs::path repo = root / "big";
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  bench::write_tree(repo, "dir", 100, file_total / 100);
  git(repo, {"add", "-A"});
  git(repo, {"-c", "user.name=B", "-c", "user.email=b@example.com", "commit", "-q", "-m", "all"});
  return repo;
}

template <class T>
T run_on(Runtime& runtime, asio::awaitable<T> work) {
  return asio::co_spawn(runtime.io(), std::move(work), asio::use_future).get();
}

}  // namespace

int main() {
  test::TempDir tmp;
  fs::path root = fs::canonical(tmp.path);
  fs::create_directories(root / "data");
  std::printf("making a repository of %d tracked files...\n", file_total);
  fs::path repo = make_repository(root);
  std::string base = projects::git_checked(repo, {"rev-parse", "HEAD"}).value_or("HEAD");

  Runtime runtime{4, 4};
  HeadlessShell shell;
  auto handle = std::make_shared<Application>(shell, runtime, true);
  auto app = bench::agent_app(runtime, root / "data");

  std::vector<double> bare, ours;
  for (int r = 0; r < runs; ++r) {
    // Each goes first in turn, so that neither always finds the other's files in the page cache.
    fs::path place = root / "big-bare" / ("copy" + std::to_string(r));
    auto bare_run = [&] {
      auto t = bench::Clock::now();
      git(repo, {"worktree", "add", "-q", "-b", "bare/" + std::to_string(r), place.native(), base});
      bare.push_back(bench::ms_since(t));
    };
    if (r % 2 == 0) bare_run();
    auto shared = team::make_team_job("Bench the copies", repo, "main", base);
    team::TeamTask task;
    task.id = "t" + std::to_string(r);
    task.branch = "corvella/team-" + shared->job.short_name + "/" + task.id;
    shared->job.tasks.push_back(task);
    team::TeamContext ctx{handle, app, shared, {}, {}};
    auto t = bench::Clock::now();
    auto made = run_on(runtime, team::make_task_copy(ctx, task.id));
    ours.push_back(bench::ms_since(t));
    if (!made) std::fprintf(stderr, "make_task_copy: %s\n", made.error().c_str());
    if (r % 2 == 1) bare_run();
    git(repo, {"worktree", "remove", "--force", place.native()});
    if (made) git(repo, {"worktree", "remove", "--force", made->first.native()});
  }
  double b = bench::median(bare), o = bench::median(ours);
  std::printf("make_task_copy, %d tracked files: %.0f ms; bare git worktree add: %.0f ms; ratio %.2f (aim: within 1.2)\n",
              file_total, o, b, o / b);

  // team_plan to the "plan" event, with the planner answering at once.
  fs::path small = root / "small";
  fs::create_directories(small);
  git(small, {"init", "-q", "-b", "main"});
  std::ofstream(small / "CLAUDE.md") << "Keep it short.\n";
  std::ofstream(small / "app.js") << "1\n";
  git(small, {"add", "-A"});
  git(small, {"-c", "user.name=B", "-c", "user.email=b@example.com", "commit", "-q", "-m", "first"});
  std::ofstream(root / "data" / "settings.json") << json::serialize(json::object{{"folders", json::array{small.native()}}});
  std::ofstream(root / "data" / "models.json")
      << R"([{"id":"claude","models":[{"id":"claude-opus-5","levels":["high"],"level":"high"}]}])";
  const std::string plan = R"(Here: {"tasks":[{"id":"a","brief":"one"},{"id":"b","brief":"two","depends_on":["a"]}]})";
  team::TeamAnswer answer = [&](engines::Question, engines::NewsFn news) -> asio::awaitable<json::object> {
    news(json::object{{"text", plan}});
    co_return json::object{};
  };
  std::vector<double> to_plan;
  for (int r = 0; r < 11; ++r) {
    auto planned = std::make_shared<std::promise<void>>();
    auto seen = planned->get_future();
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    shell.listen([planned](const HeadlessShell::Sent& s) {
      if (const auto* job = member(s.payload, "job"); job && text_member(*job, "state") == "plan") planned->set_value();
    });
    auto t = bench::Clock::now();
    auto made = run_on(runtime, team::start_team_plan(handle, app, "Bench the plan", small.native(), answer));
    if (!made || seen.wait_for(30s) != std::future_status::ready) {
      std::fprintf(stderr, "team_plan: %s\n", made ? "no plan event" : made.error().c_str());
      break;
    }
    to_plan.push_back(bench::ms_since(t));
    shell.listen(nullptr);
  }
  if (!to_plan.empty()) std::printf("team_plan to the \"plan\" event, the planner answering at once: %.1f ms (median of %zu)\n", bench::median(to_plan), to_plan.size());
  return 0;
}
