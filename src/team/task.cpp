/*
 * Works one team task in its own copy of the project: it asks the worker, commits the changes and
 * runs the task's check, if it has one. run_team_task drives the steps; a failing check sends its
 * output back to the worker once, and a second failure ends the task. The conversation grows in
 * call.messages, so the second request carries the first one and its answer. Progress goes to the
 * job record through update_task, while the final outcome is returned for track_team_task to
 * record.
 */
#include "team/task.h"

#include "core/app_state.h"
#include "team/check.h"
#include "team/git.h"
#include "team/roles.h"
#include "team/stop.h"
#include "tools/confinement.h"
#include "tools/readers.h"
#include "util/text.h"

#include "tools/tool_state.h"
#include "util/asio_frames.h"

namespace corvella::team {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t tail_for_worker = 3000;
constexpr std::size_t tail_for_note = 300;

TeamTask* find_task(TeamJob& job, std::string_view id) {
  for (auto& t : job.tasks)
    if (t.id == id) return &t;
  return nullptr;
}

// The update step on one task; a task that is gone is passed over and the job is still sent.
void update_task(const TeamContext& ctx, std::string_view id, const std::function<void(TeamJob&, TeamTask&)>& change) {
  ctx.update([&](TeamJob& job) {
    if (TeamTask* t = find_task(job, id)) change(job, *t);
  });
}

// On a task that then succeeds the note stays, because track_team_task writes a note only for a
// failure.
void set_note(const TeamContext& ctx, std::string_view id, std::string note) {
  update_task(ctx, id, [&](TeamJob&, TeamTask& t) { t.note = std::move(note); });
}

// Commits what the last answer changed; true when there was something to commit.
asio::awaitable<Result<bool>> commit_answer(TeamContext ctx, fs::path copy, std::string title) {
  auto& io = ctx.app->runtime.io();
  std::vector<std::string> add{"add", "-A"}, status{"status", "--porcelain"};
  // Staging comes first so that new and deleted files are in the commit too. Empty porcelain
  // output then means nothing changed, and the commit is skipped because git commit exits with an
  // error when there is nothing to commit.
  auto added = co_await team_git(io, copy, std::move(add));
  if (!added) co_return fail(std::move(added.error()));
  auto listed = co_await team_git(io, copy, std::move(status));
  if (!listed) co_return fail(std::move(listed.error()));
  if (trim_white_space(*listed).empty()) co_return false;
  std::vector<std::string> commit{"commit", "-q", "-m", "Team: " + title};
  auto committed = co_await team_git(io, copy, std::move(commit));
  if (!committed) co_return fail(std::move(committed.error()));
  co_return true;
}

}  // namespace

// Cuts first and trims after, so the result can be shorter than n: the last 5 characters of "abc
// de" plus a line break come back as "de".
std::string keep_tail(std::string_view text, std::size_t n) {
  std::string tail = last_chars(text, n);
  return std::string(trim_white_space(tail));
}

std::string worker_prompt(const TeamTask& task) {
  std::string files;
  for (const auto& f : task.files) files += (files.empty() ? "" : ", ") + f;
  std::string prompt =
      "You are one helper on a small team, working on one task in your own copy of the project. Do only this "
      "task and keep to the files named. Other helpers do the other tasks.\n\nTask: ";
  prompt += task.title;
  prompt += '\n';
  prompt += task.brief;
  prompt += "\n\nFiles you may change: ";
  prompt += task.files.empty() ? std::string("any that the task needs") : files;
  prompt += "\nWhen you are done, say in one or two lines what you changed.";
  return prompt;
}

// Looks at no more than the first most_attached_files names, and a skipped name still uses up its
// place. A file that does not resolve, cannot be read or is too large is left out without an
// error. Each is attached under the name the task gives, not its resolved path.
std::vector<std::pair<std::string, std::string>> worker_files(const fs::path& copy,
                                                              const std::vector<std::string>& files) {
  std::vector<std::pair<std::string, std::string>> attached;
  std::error_code ec;
  // A copy that does not exist gives an empty list here instead of an exception.
  fs::path root = fs::canonical(copy, ec);
  if (ec) return attached;
  for (std::size_t i = 0; i < files.size() && i < most_attached_files; ++i) {
    auto resolved = tools::resolve_in_folder(root, files[i], false);
    if (!resolved) continue;
    auto text = tools::read_text_file_checked(*resolved);
    if (!text || text->size() > most_attached_bytes) continue;
    attached.emplace_back(files[i], std::move(*text));
  }
  return attached;
}

// Success means the work is committed, not that a check passed: a task without a check, or whose
// check was not allowed to run, also ends well, with a note where there is something to say. The
// text "Stopped" is the one error that track_team_task records as a stop.
asio::awaitable<Result<>> run_team_task(TeamContext ctx, std::string task_id, StopRef stop) {
  auto made = co_await make_task_copy(ctx, task_id);
  if (!made) co_return fail(std::move(made.error()));
  const fs::path copy = made->first;
  const std::string copy_text = made->second;

  TeamTask task;
  fs::path folder;
  {
    std::lock_guard hold(ctx.job->lock);
    const TeamTask* found = find_task(ctx.job->job, task_id);
    if (!found) co_return fail("The task is gone");
    // A copy, so that the lock is not held across the awaits below. Title, files and check
    // therefore stay as they were at this point, and changes to the record go through update_task.
    task = *found;
    folder = ctx.job->job.folder;
  }

  // A stop fired while the copy was made, or while the worker answers, ends the task before its next
  // step: no model request after a stop, and no commit of a half-done answer.
  StopRef job_stop;
  {
    std::lock_guard hold(ctx.job->lock);
    job_stop = ctx.job->job.stop;
  }
  const auto stopped = [&] { return (job_stop && job_stop->signalled()) || (stop && stop->signalled()); };
  if (!ctx.answer) ctx.answer = chat_answer(ctx.app, ctx.state);
  // ctx is this coroutine's own copy, so the wrapper affects this task alone. Both requests to the
  // worker go through it.
  ctx.answer = answer_until_stopped(ctx.state, std::move(ctx.answer), {job_stop, stop});

  // File reading goes to run_blocking to keep it out of the coroutine's own thread. Capturing by
  // reference works because the frame waits here until the reading is done.
  auto files = co_await ctx.app->runtime.run_blocking([&] { return worker_files(copy, task.files); });
  RoleCall call;
  call.role = "worker";
  call.tier = task.tier;
  call.pane = task.pane;
  call.folder = copy_text;
  call.task = task_id;
  call.messages.push_back(team_role_message("user", worker_prompt(task), files));
  auto answer = co_await ask_team_role(ctx, call);
  if (!answer) co_return fail(std::move(answer.error()));

  std::string tail;
  // Attempt 0 handles the first answer and attempt 1 the fix; every path of attempt 1 returns, so
  // there is no third request.
  for (int attempt = 0;; ++attempt) {
    call.messages.push_back(team_role_message("assistant", answer->text, {}));
    if (stopped()) co_return fail("Stopped");
    auto changed = co_await commit_answer(ctx, copy, task.title);
    if (!changed) co_return fail(std::move(changed.error()));

    if (!task.check) {
      // An answer that changes nothing is still a success, and the note tells the user so.
      if (!*changed) set_note(ctx, task_id, "No files were changed.");
      co_return Result<>{};
    }
    const std::string& name = *task.check;
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    update_task(ctx, task_id, [](TeamJob& job, TeamTask& t) {
      // Counted before the check starts, so one that is then refused counts as well. A task that
      // needs its second attempt adds 2.
      job.checks += 1;
      t.status = "checking";
    });
    if (!ctx.state->tools || !ctx.state->tools->commands) co_return fail(rules::no_such_command_text);
    // Only the task's handle is passed. A stop of the whole job reaches the check too, since
    // stop_team_job also fires the handles of tasks that are "checking".
    auto checked = co_await run_task_check(*ctx.state->tools->commands, folder, copy, name, stop);
    if (!checked) {
      const std::string& why = checked.error();
      if (why == "Stopped") co_return fail("Stopped");
      // A missing permission is not the helper's failure: the commit stays, the task ends "done"
      // and tasks that depend on it can start.
      if (why == check_not_allowed_text) {
        set_note(ctx, task_id, "The check " + name + " was not run: you have not allowed it in this folder yet.");
        co_return Result<>{};
      }
      if (why == check_script_changed_text) {
        // Only the files the line names are compared, so the note says which ones the yes covers.
        std::string named;
        if (auto found = rules::find_allowed_command(*ctx.state->tools->commands, folder, name))
          for (const auto& f : checked_files(folder, copy, found->run)) named += (named.empty() ? "" : ", ") + f;
        set_note(ctx, task_id,
                 "The check " + name + " was not run: this helper changed the script it uses, and you allowed the old one." +
                     (named.empty() ? "" : " Your yes covers the files its line names: " + named + "."));
        co_return Result<>{};
      }
      co_return fail(why);
    }
    if (checked->exit_code == 0) co_return Result<>{};
    const std::string code = std::to_string(checked->exit_code);
    if (attempt == 0) {
      tail = keep_tail(checked->output, tail_for_worker);
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      update_task(ctx, task_id, [&](TeamJob&, TeamTask& t) {
        // Back to "working" while the helper answers again. Both words count as active in
        // is_active, so the task keeps its place in the run.
        t.status = "working";
        t.note = "The check " + name + " failed, so the helper tries once more.";
      });
      std::string request = "The check " + name;
      request += " failed (exit code " + code + "). Its output:\n";
      request += tail;
      request += "\n\nFix it, then say in one line what you changed.";
      call.messages.push_back(team_role_message("user", request, {}));
      // The fix goes to the company and model that wrote the first answer, unless that company has
      // run out by now; then ask_team_role picks by tier.
      call.keep = answer->pick;
      answer = co_await ask_team_role(ctx, call);
      if (!answer) co_return fail(std::move(answer.error()));
      continue;
    }
    // The second run's own output: the first one's would tell of a state the fix has left.
    tail = keep_tail(checked->output, tail_for_worker);
    std::string note = "The check " + name;
    note += " failed twice (exit " + code + "): ";
    note += keep_tail(tail, tail_for_note);
    set_note(ctx, task_id, std::move(note));
    co_return fail("The check " + name + " failed twice");
  }
}

}  // namespace corvella::team
