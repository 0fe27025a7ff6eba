// What the user waits for after "Merge" on a finished team job: team_finish merging five task branches of
// 200 changed files each (with its checks: the branch, a merge of the user's own, uncommitted changes,
// and the branch deletions), beside the same five `git merge --no-ff` and `git branch -d` run by hand,
// each in its own copy of one repository, in the same run (5 runs, each going first in turn, medians
// compared). It reports; it never fails a run.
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
#include "team/finish.h"
#include "team/jobs.h"

using namespace corvella;
namespace fs = std::filesystem;

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

constexpr int runs = 5;
constexpr int tasks = 5;
constexpr int files_per_task = 200;

bool git(const fs::path& folder, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", "user.name=B", "-c", "user.email=b@example.com"});
  auto r = projects::git_checked(folder, args);
  if (!r) std::fprintf(stderr, "git %s: %s\n", args[4].c_str(), r.error().c_str());
  return r.has_value();
}

std::string branch_name(int k) { return "corvella/team-bench/t" + std::to_string(k); }

// A base of tasks × 200 files, and one branch per task that changes its own 200.
fs::path make_repository(const fs::path& root) {
  fs::path repo = root / "repo";
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  for (int k = 0; k < tasks; ++k) {
    fs::create_directories(repo / ("part" + std::to_string(k)));
    for (int f = 0; f < files_per_task; ++f)
      std::ofstream(repo / ("part" + std::to_string(k)) / ("file" + std::to_string(f) + ".txt")) << "base " << f << "\n";
  }
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "base"});
  for (int k = 0; k < tasks; ++k) {
    git(repo, {"checkout", "-q", "-b", branch_name(k)});
    for (int f = 0; f < files_per_task; ++f)
      std::ofstream(repo / ("part" + std::to_string(k)) / ("file" + std::to_string(f) + ".txt"))
          << "base " << f << "\nchanged by task " << k << "\n";
    git(repo, {"commit", "-q", "-am", "task " + std::to_string(k)});
    git(repo, {"checkout", "-q", "main"});
  }
  return repo;
}

}  // namespace

int main() {
  test::TempDir tmp;
  fs::path root = fs::canonical(tmp.path);
  fs::create_directories(root / "data");
  std::printf("making a repository with %d task branches of %d changed files...\n", tasks, files_per_task);
  fs::path repo = make_repository(root);
  std::string base = projects::git_checked(repo, {"rev-parse", "HEAD"}).value_or("HEAD");

  Runtime runtime{4, 4};
  HeadlessShell shell;
  auto handle = std::make_shared<Application>(shell, runtime, true);
  auto app = bench::agent_app(runtime, root / "data");

  std::vector<double> plain, ours;
  for (int r = 0; r < runs; ++r) {
    fs::path by_hand = root / ("plain" + std::to_string(r)), by_us = root / ("ours" + std::to_string(r));
    fs::copy(repo, by_hand, fs::copy_options::recursive);
    fs::copy(repo, by_us, fs::copy_options::recursive);
    auto plain_run = [&] {
      auto t = bench::Clock::now();
      for (int k = 0; k < tasks; ++k)
        git(by_hand, {"merge", "-q", "--no-ff", "-m", "Team: task " + std::to_string(k), branch_name(k)});
      for (int k = 0; k < tasks; ++k) git(by_hand, {"branch", "-q", "-d", branch_name(k)});
      plain.push_back(bench::ms_since(t));
    };
    if (r % 2 == 0) plain_run();
    auto shared = team::make_team_job("Bench the merges", by_us, "main", base);
    for (int k = 0; k < tasks; ++k) {
      team::TeamTask task;
      task.id = "t" + std::to_string(k);
      task.title = "Task " + std::to_string(k);
      task.status = "done";
      task.branch = branch_name(k);
      shared->job.tasks.push_back(task);
    }
    shared->job.state = "ready";
    team::TeamContext ctx{handle, app, shared, {}, {}};
    auto t = bench::Clock::now();
    auto done = asio::co_spawn(runtime.io(), team::finish_team_job(ctx, "merge"), asio::use_future).get();
    ours.push_back(bench::ms_since(t));
    if (!done) std::fprintf(stderr, "team_finish: %s\n", done.error().c_str());
    if (r % 2 == 1) plain_run();
    std::error_code ec;
    fs::remove_all(by_hand, ec);
    fs::remove_all(by_us, ec);
  }
  double p = bench::median(plain), o = bench::median(ours);
  std::printf("team_finish, %d branches of %d files: %.0f ms; plain git merges and deletions: %.0f ms; ratio %.2f (aim: within 1.5)\n",
              tasks, files_per_task, o, p, o / p);
  return 0;
}
