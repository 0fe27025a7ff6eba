#include "team/finish.h"

#include <algorithm>

#include "core/app_state.h"
#include "projects/folders.h"
#include "team/git.h"
#include "team/plan.h"
#include "util/text.h"

#include "util/asio_frames.h"

namespace corvella::team {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t message_job_chars = 60;

const TeamTask* first_with_id(const std::vector<TeamTask>& tasks, std::string_view id) {
  for (const auto& t : tasks)
    if (t.id == id) return &t;
  return nullptr;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the runtime outlives every task
asio::awaitable<bool> in_a_merge(asio::io_context& io, fs::path folder) {
  std::vector<std::string> args{"rev-parse", "-q", "--verify", "MERGE_HEAD"};
  auto head = co_await team_git(io, std::move(folder), std::move(args));
  co_return head.has_value();
}

// The removal of one copy, with a fault on the pool told as its reason rather than ending the finish.
asio::awaitable<Result<>> removed_copy(TeamContext ctx, fs::path folder, fs::path copy) {
  try {
    auto removing = remove_task_copy(std::move(ctx), std::move(folder), std::move(copy));
    co_return co_await std::move(removing);
  } catch (const std::exception& e) {
    co_return fail(e.what());
  } catch (...) {
    co_return fail("the removal stopped on a fault");
  }
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the runtime outlives every task
asio::awaitable<Result<>> merge_task_branch(asio::io_context& io, fs::path folder, std::string branch,
                                            std::string message) {
  if (co_await in_a_merge(io, folder)) co_return fail(own_merge_text);
  std::vector<std::string> tip_args{"rev-parse", branch + "^{commit}"};
  auto tip = co_await team_git(io, folder, std::move(tip_args));
  if (!tip) co_return fail(std::move(tip.error()));
  std::vector<std::string> merge{"merge", "-q", "--no-ff", "-m", std::move(message), branch};
  auto merged = co_await team_git(io, folder, std::move(merge));
  if (merged) co_return Result<>{};
  std::vector<std::string> head_args{"rev-parse", "-q", "--verify", "MERGE_HEAD"};
  auto head = co_await team_git(io, folder, std::move(head_args));
  if (head && *head == *tip) {
    std::vector<std::string> abort{"merge", "--abort"};
    (void)co_await team_git(io, folder, std::move(abort));
  }
  co_return fail(std::move(merged.error()));
}

asio::awaitable<Result<>> finish_team_job(TeamContext ctx, std::string how) {
  fs::path folder;
  std::string branch, state, job_text;
  std::vector<TeamTask> tasks;
  bool already = false;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  ctx.update([&](TeamJob& job) {
    folder = job.folder;
    branch = job.branch;
    state = job.state;
    tasks = job.tasks;
    job_text = first_chars_text(job.text, message_job_chars);
    already = job.finishing;
    // Taken in the same hold as the state is looked at, so that of two finishes at once one goes on.
    if (!already && (state == "ready" || state == "stopped")) job.finishing = true;
  });
  if (already) co_return fail(being_finished_text);
  if (state != "ready" && state != "stopped") co_return fail(not_finished_text);
  // However this finish ends, the job may be finished again afterwards (unless it is done by then).
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a struct, not a coroutine
  struct Release {
    SharedJob& job;
    ~Release() {
      std::lock_guard hold(job.lock);
      job.job.finishing = false;
    }
  } release{*ctx.job};
  auto& io = ctx.app->runtime.io();
  const bool merging = how == "merge";

  std::vector<const TeamTask*> ordered;
  auto order = order_team_tasks(tasks);
  // Merging nothing and calling the job done would drop the work of every task without a word.
  if (!order && merging) co_return fail(std::move(order.error()));
  if (order)
    for (const auto& id : *order)
      if (const TeamTask* t = first_with_id(tasks, id); t && t->status == "done") ordered.push_back(t);

  std::vector<std::string> merged;
  if (merging) {
    std::vector<std::string> abbrev{"rev-parse", "--abbrev-ref", "HEAD"};
    auto head = co_await team_git(io, folder, std::move(abbrev));
    if (!head) co_return fail(std::move(head.error()));
    if (*head != branch) co_return fail("You switched to " + *head + ". Switch back to " + branch + ", then merge.");
    // A conflict that is aborted takes the folder's uncommitted changes with it. A merge of the user's own
    // is left to the first task's merge, which says so.
    if (!ordered.empty() && !co_await in_a_merge(io, folder)) {
      std::vector<std::string> status{"status", "--porcelain", "--untracked-files=no"};
      auto changes = co_await team_git(io, folder, std::move(status));
      if (!changes) co_return fail(std::move(changes.error()));
      if (!changes->empty()) co_return fail(uncommitted_folder_text);
    }
    for (const TeamTask* t : ordered) {
      auto merging_one = merge_task_branch(io, folder, t->branch, "Team: " + t->title + " (" + job_text + ")");
      auto one = co_await std::move(merging_one);
      if (!one) {
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
        ctx.update([&](TeamJob& job) { job.merged = merged; });
        co_return fail(t->title + " could not be merged: " + one.error() +
                       ". Nothing is left half merged. The branch " + t->branch + " is still there.");
      }
      merged.push_back(t->id);
    }
  }

  std::map<std::string, fs::path, std::less<>> copies;
  {
    std::lock_guard hold(ctx.job->lock);
    copies = ctx.job->job.copies;
  }
  for (const auto& t : tasks) {
    if (auto it = copies.find(t.id); it != copies.end()) {
      auto removing = removed_copy(ctx, folder, it->second);
      auto removed = co_await std::move(removing);
      std::string copy_text = lossy_utf8(it->second.native());
      {
        auto& picked = team_copy_folders();
        std::lock_guard hold(picked.lock);
        picked.folders.erase(copy_text);
      }
      if (!removed)
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
        ctx.update([&](TeamJob& job) {
          job.notes.push_back("The copy for " + t.title + " is still there, because " + removed.error() + ": " +
                              copy_text);
        });
    }
    if (std::ranges::find(merged, t.id) != merged.end()) {
      // A branch that git will not delete (still checked out in a copy that stayed) is simply kept.
      std::vector<std::string> remove_branch{"branch", "-d", t.branch};
      (void)co_await team_git(io, folder, std::move(remove_branch));
    }
  }
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  ctx.update([&](TeamJob& job) {
    job.merged = merged;
    job.state = "done";
  });
  co_return Result<>{};
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> team_finish(Context& ctx) {
  auto found = find_team_job(ctx.text("job"));
  if (!found) co_return fail(std::move(found.error()));
  TeamContext team{ctx.app(), ctx.state<App>(), *found, {}, {}};
  auto finishing = finish_team_job(std::move(team), ctx.text("how"));
  auto finished = co_await std::move(finishing);
  if (!finished) co_return fail(std::move(finished.error()));
  co_return json::value(nullptr);
}

}  // namespace corvella::team
