// A chat's copy made and removed again (copy_make, then copy_remove of the clean copy) on a repository of
// 20,000 tracked files, as the user waits for it. The floor, measured in the same run on the same
// repository, is bare git doing the work itself: `git worktree add -b` and then `git worktree remove`.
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
#include "util/process.h"

using namespace corvella;
namespace fs = std::filesystem;
using bench::Clock;

namespace {

constexpr int runs = 7;
constexpr int folders = 200, files_per_folder = 100;

bool git(const fs::path& folder, const std::vector<std::string>& args) {
  auto out = projects::git_checked(folder, args);
  if (!out) std::printf("copies_bench: %s\n", out.error().c_str());
  return out.has_value();
}

}  // namespace

int main() {
  if (!find_program("git")) {
    std::printf("copies_bench: needs git on PATH\n");
    return 0;
  }
  test::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path);
  fs::path home = base / "home", top = base / "work" / "Big";
  fs::create_directories(home / ".corvella");
  fs::create_directories(top);
  bench::git_home(home);

  bench::write_tree(top, "part", folders, files_per_folder);
  if (!git(top, {"init", "-q", "-b", "main"}) || !git(top, {"add", "-A"}) ||
      !git(top, {"-c", "user.name=Bench", "-c", "user.email=bench@example.com", "commit", "-q", "-m", "files"})) {
    return 0;
  }
  std::ofstream(home / ".corvella" / "settings.json") << R"({"folders":[")" << top.native() << R"("]})";

  Runtime runtime{2, 2};
  App app;
  app.store = std::make_shared<Store>(home / ".corvella");
  app.runtime = &runtime;

  std::vector<double> ours, floor;
  for (int i = 0; i < runs; ++i) {
    auto started = Clock::now();
    fs::path copy = base / "work" / "Big-corvella" / ("bare" + std::to_string(i));
    bool bare = git(top, {"worktree", "add", "-q", "-b", "bare/" + std::to_string(i), copy.native(), "HEAD"}) &&
                git(top, {"worktree", "remove", copy.native()});
    floor.push_back(bench::ms_since(started));
    if (!bare) break;

    started = Clock::now();
    auto made = projects::copy_make(app, top.native(), "Bench run");
    if (!made) {
      std::printf("copies_bench: copy_make failed: %s\n", made.error().c_str());
      break;
    }
    auto removed = projects::copy_remove(app, std::string(made->at("path").as_string()), false);
    ours.push_back(bench::ms_since(started));
    if (!removed || removed->as_object().contains("ask")) {
      std::printf("copies_bench: copy_remove did not remove the copy\n");
      break;
    }
  }
  if (ours.size() == static_cast<std::size_t>(runs) && floor.size() == static_cast<std::size_t>(runs)) {
    double mine = bench::median(ours), bare = bench::median(floor);
    std::printf("copy_make then copy_remove, %d tracked files, median of %d: %.1f ms\n", folders * files_per_folder,
                runs, mine);
    std::printf("floor, git worktree add -b then git worktree remove, median of %d: %.1f ms\n", runs, bare);
    std::printf("ratio %.2f; aim within 1.3 x floor = %.1f ms: %s\n", mine / bare, 1.3 * bare,
                mine <= 1.3 * bare ? "met" : "not met");
  }
  return 0;
}
