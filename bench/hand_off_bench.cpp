// copy_hand_off of a change to 200 files, in a repository of 20,000 tracked files whose main folder has
// moved on by a commit of its own, so that the hand-off ends in a real merge, as the user waits for it.
// The floor, measured in the same run on the same repository and the same change, is bare git doing that
// work itself: add and commit in the copy, then merge-tree, diff, status and merge in the main folder.
// It reports; it never fails because a machine is slow.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/app_state.h"
#include "projects/copy_commands.h"
#include "projects/git_runner.h"
#include "projects/hand_off.h"
#include "util/process.h"

using namespace corvella;
namespace fs = std::filesystem;
using bench::Clock;

namespace {

constexpr int runs = 7;
constexpr int folders = 200, files_per_folder = 100, changed = 200;

bool git(const fs::path& folder, const std::vector<std::string>& args) {
  auto out = projects::git_checked(folder, args);
  if (!out) std::printf("hand_off_bench: %s\n", out.error().c_str());
  return out.has_value();
}

// git started the plainest way, its output thrown away: the floor pays for nothing but git's own work.
int bare_git(const fs::path& program, const fs::path& folder, const std::vector<std::string>& args) {
  std::vector<std::string> all{"git", "-C", folder.native()};
  all.insert(all.end(), args.begin(), args.end());
  const auto argv = bench::argv_of(all);
  using bench::null_device;
  return bench::wait_exit(bench::spawn(program, argv, {.in = null_device, .out = null_device, .err = null_device}));
}

// Both the main folder and the copy back at the first commit; the main folder then commits one change of
// its own and the copy changes 200 files, different ones each run.
bool prepare(const fs::path& top, const fs::path& copy, const std::string& base, int run) {
  if (!git(top, {"reset", "-q", "--hard", base}) || !git(copy, {"reset", "-q", "--hard", base})) return false;
  std::ofstream(top / "part199" / "file99.txt") << "main's own change " << run << '\n';
  if (!git(top, {"commit", "-q", "-am", "main moves on"})) return false;
  for (int n = 0; n < changed; ++n)
    std::ofstream(copy / ("part" + std::to_string(n % 100)) / ("file" + std::to_string(n / 100 + 2 * (run % 10)) + ".txt"))
        << "changed in the copy, run " << run << '\n';
  return true;
}

}  // namespace

int main() {
  auto program = find_program("git");
  if (!program) {
    std::printf("hand_off_bench: needs git on PATH\n");
    return 0;
  }
  test::TempDir tmp;
  const fs::path base_dir = fs::canonical(tmp.path);
  fs::path home = base_dir / "home", top = base_dir / "work" / "Big";
  fs::create_directories(home / ".corvella");
  fs::create_directories(top);
  bench::git_home(home);
  // One identity for both sides, so neither pays for a fallback the other does not.
  std::ofstream(home / ".gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.com\n";

  bench::write_tree(top, "part", folders, files_per_folder);
  if (!git(top, {"init", "-q", "-b", "main"}) || !git(top, {"add", "-A"}) ||
      !git(top, {"commit", "-q", "-m", "files"})) {
    return 0;
  }
  auto first = projects::git_checked(top, {"rev-parse", "HEAD"});
  std::ofstream(home / ".corvella" / "settings.json") << R"({"folders":[")" << top.native() << R"("]})";

  Runtime runtime{2, 2};
  App app;
  app.store = std::make_shared<Store>(home / ".corvella");
  app.runtime = &runtime;
  auto made = projects::copy_make(app, top.native(), "Bench run");
  if (!first || !made) {
    std::printf("hand_off_bench: no copy: %s\n", made ? "" : made.error().c_str());
    return 0;
  }
  const std::string path(made->at("path").as_string()), branch(made->at("branch").as_string());
  const fs::path copy(std::string(made->at("root").as_string()));
  const std::string message = "Corvella: Bench run";
  const std::string merge_message = message + " (handed off from " + branch + ")";

  std::vector<double> ours, floor;
  for (int i = 0; i < runs; ++i) {
    if (!prepare(top, copy, *first, 2 * i)) break;
    auto started = Clock::now();
    int codes = bare_git(*program, copy, {"-c", "core.quotepath=off", "add", "-A"}) |
                bare_git(*program, copy, {"-c", "core.quotepath=off", "commit", "-q", "-m", message});
    int trial = bare_git(*program, top, {"-c", "core.quotepath=off", "merge-tree", "--write-tree", "--name-only",
                                         "--no-messages", "-z", "HEAD", branch});
    codes |= bare_git(*program, top, {"-c", "core.quotepath=off", "diff", "--name-only", "-z", "HEAD..." + branch}) |
             bare_git(*program, top, {"-c", "core.quotepath=off", "status", "--porcelain", "-z", "--untracked-files=all"}) |
             bare_git(*program, top, {"-c", "core.quotepath=off", "merge", "--no-edit", "-m", merge_message, branch});
    floor.push_back(bench::ms_since(started));
    if (codes != 0 || trial != 0) {
      std::printf("hand_off_bench: the bare git commands failed\n");
      break;
    }

    if (!prepare(top, copy, *first, 2 * i + 1)) break;
    started = Clock::now();
    auto handed = projects::copy_hand_off(app, path, "Bench run");
    ours.push_back(bench::ms_since(started));
    if (!handed || !handed->as_object().contains("files") ||
        handed->at("files").as_array().size() != static_cast<std::size_t>(changed)) {
      std::printf("hand_off_bench: copy_hand_off did not merge: %s\n",
                  handed ? json::serialize(*handed).c_str() : handed.error().c_str());
      break;
    }
  }
  if (ours.size() == static_cast<std::size_t>(runs) && floor.size() == static_cast<std::size_t>(runs)) {
    double mine = bench::median(ours), bare = bench::median(floor);
    std::printf("copy_hand_off of %d changed files, %d tracked files, median of %d: %.1f ms\n", changed,
                folders * files_per_folder, runs, mine);
    std::printf("floor, bare git add, commit, merge-tree, diff, status and merge, median of %d: %.1f ms\n", runs,
                bare);
    std::printf("ratio %.2f; aim within 1.2 x floor = %.1f ms: %s\n", mine / bare, 1.2 * bare,
                mine <= 1.2 * bare ? "met" : "not met");
  }
  return 0;
}
