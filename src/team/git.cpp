#include "team/git.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "projects/copies.h"
#include "projects/folders.h"
#include "projects/git_runner.h"
#include "util/process.h"
#include "util/text.h"

#include "util/asio_frames.h"

namespace corvella::team {

namespace fs = std::filesystem;

namespace {

// An empty folder of our own for core.hooksPath, so that no hook of the repository runs; made once per
// run and taken away at its end. Where none can be made, a path below /dev/null finds no hook either.
const std::string& no_hooks_folder() {
  static const std::string folder = [] {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    std::string base = runtime && *runtime && fs::is_directory(runtime, ec) ? runtime : "/tmp";
    std::string pattern = base + "/corvella-no-hooks-XXXXXX";
    if (!mkdtemp(pattern.data())) return std::string("/dev/null");
    static std::string made;
    made = pattern;
    std::atexit([] { ::rmdir(made.c_str()); });
    return pattern;
  }();
  return folder;
}

std::string trimmed(std::string_view bytes) { return std::string(trim_white_space(lossy_utf8(bytes))); }

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the runtime outlives every task
asio::awaitable<Result<std::string>> team_git(asio::io_context& io, fs::path folder,
                                              std::vector<std::string> args, std::size_t most) {
  auto program = find_program("git");
  if (!program) co_return fail(no_team_git_text);
  std::vector<std::string> argv{"-C", folder.native(), "-c", "user.name=Corvella",
                                "-c", std::string("user.email=") + team_git_email,
                                "-c", "commit.gpgsign=false", "-c", "core.quotepath=off",
                                "-c", "core.hooksPath=" + no_hooks_folder()};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  ChildCommand command{*program, std::move(argv), std::nullopt, projects::git_environment(*program)};
  command.null_input = true;
  auto child = ChildProcess::start(io, command);
  if (!child) co_return fail(no_team_git_text);
  std::shared_ptr<ChildProcess> git = *child;
  // The caller that stops waiting (a cancelled wait, or a frame destroyed unfinished) ends git and
  // whatever it started, so that no merge or commit goes on behind its back.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a struct, not a coroutine
  struct EndUnlessDone {
    std::shared_ptr<ChildProcess> child;
    ~EndUnlessDone() {
      if (!child->exited()) child->kill_tree();
    }
  } end_unless_done{git};
  auto cancelled = co_await asio::this_coro::cancellation_state;
  if (auto slot = cancelled.slot(); slot.is_connected())
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    slot.assign([weak = std::weak_ptr<ChildProcess>(git)](asio::cancellation_type) {
      if (auto g = weak.lock()) g->kill_tree();
    });
  // Only what the caller reads is kept: at `most` bytes git is ended, and its output so far is the answer.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a struct, not a coroutine
  struct Output {
    std::string text;
    bool full = false;
  };
  auto out = std::make_shared<Output>();
  git->read_bytes(
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      [out, weak = std::weak_ptr<ChildProcess>(git), most](std::string_view bytes) {
        if (out->full) return;
        out->text.append(bytes.substr(0, most - out->text.size()));
        if (out->text.size() < most) return;
        out->full = true;
        if (auto g = weak.lock()) g->kill_tree();
      },
      [] {});
  int code = co_await git->wait_exit();
  if (auto slot = cancelled.slot(); slot.is_connected()) slot.clear();
  std::string text = trimmed(out->text);
  if (code == 0 || out->full) co_return text;
  std::string err = trimmed(git->error_bytes());
  co_return fail(err.empty() ? std::move(text) : std::move(err));
}

asio::awaitable<Result<std::pair<fs::path, std::string>>> make_task_copy(TeamContext ctx,
                                                                         std::string task_id) {
  TeamTask task;
  fs::path folder;
  std::string short_name, base;
  std::vector<std::string> dependency_branches;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  ctx.update([&](TeamJob& job) {
    for (const auto& t : job.tasks)
      if (t.id == task_id) {
        task = t;
        break;
      }
    folder = job.folder;
    short_name = job.short_name;
    base = job.base;
    for (const auto& d : task.depends_on)
      for (const auto& t : job.tasks)
        if (t.id == d) {
          dependency_branches.push_back(t.branch);
          break;
        }
  });

  auto copies = projects::copies_folder(folder);
  if (!copies) co_return fail(std::move(copies.error()));
  fs::path place = *copies / ("team-" + short_name + "-" + task_id);
  auto prepared = co_await ctx.app->runtime.run_blocking([&]() -> Result<> {
    std::error_code ec;
    fs::create_directories(place.parent_path(), ec);
    if (ec) return fail("The folder for copies could not be made: " + ec.message());
    return {};
  });
  if (!prepared) co_return fail("The copy of the folder could not be made: " + prepared.error());
  // Through our own runner: `worktree add` runs the checkout hook, which the repository may track.
  std::vector<std::string> add{"worktree", "add", "-q", "-b", task.branch, place.native(), base};
  auto added = co_await team_git(ctx.app->runtime.io(), folder, std::move(add));
  if (!added) co_return fail("The copy of the folder could not be made: " + added.error());
  std::error_code canonical_error;
  fs::path copy = fs::canonical(place, canonical_error);
  if (canonical_error) co_return fail("The copy of the folder could not be made: " + canonical_error.message());
  std::string copy_text = lossy_utf8(copy.native());

  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  ctx.update([&](TeamJob& job) { job.copies.insert_or_assign(task_id, copy); });
  {
    auto& picked = team_copy_folders();
    std::lock_guard hold(picked.lock);
    picked.folders.insert(copy_text);
  }

  for (const auto& branch : dependency_branches) {
    // Made before the awaits: a braced list inside one does not build with g++ 12.
    std::vector<std::string> merge{"merge", "-q", "--no-edit", branch};
    std::vector<std::string> abort{"merge", "--abort"};
    auto merged = co_await team_git(ctx.app->runtime.io(), copy, std::move(merge));
    if (!merged) {
      (void)co_await team_git(ctx.app->runtime.io(), copy, std::move(abort));
      co_return fail("This task could not be built on " + branch + ": " + merged.error());
    }
  }

  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  ctx.update([&](TeamJob& job) {
    for (auto& t : job.tasks)
      if (t.id == task_id) {
        t.worktree = copy_text;
        break;
      }
  });
  co_return std::pair{copy, copy_text};
}

asio::awaitable<Result<>> remove_task_copy(TeamContext ctx, fs::path folder, fs::path copy) {
  co_return co_await ctx.app->runtime.run_blocking([&] { return projects::remove_worktree(folder, copy); });
}

}  // namespace corvella::team
