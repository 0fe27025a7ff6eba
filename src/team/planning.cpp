/*
 * Starts a team job and has a model split it into tasks. `start_team_plan` checks the text, folder
 * and git state, adds the job, emits its first event, spawns `plan_team` and answers with a
 * snapshot. `plan_team` gets the tasks from `planned_tasks`, which builds the prompt and gives the
 * model's text to `read_team_plan`, and then writes tasks or error back through `ctx.update`. The
 * job is the state they share; its lock is held for short steps and never across a `co_await`.
 */
#include "team/planning.h"

#include "projects/folders.h"
#include "rules/commands.h"
#include "team/git.h"
#include "team/plan.h"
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

constexpr std::size_t rules_chars = 5000;
constexpr std::size_t listed_files = 300;

// The keys and tier words match what `read_team_plan` looks for, so change both together: a key
// spelled otherwise is ignored there, an unknown tier becomes "code", and a check outside the
// command list is dropped.
constexpr const char* planner_instructions =
    "You plan work for a small team of AI helpers. Split the job into 2 to 8 tasks. Each task is done by one "
    "helper in its own git branch, and the helper sees nothing but its brief and its files.\n"
    "Reply with ONE JSON object only, no other words:\n"
    R"({"tasks":[{"id":"t1","title":"3 to 6 words","brief":"short and complete: what to do and what done looks like","files":["paths it may change"],"depends_on":[],"tier":"think|code|quick","check":""}]})"
    "\n"
    "tier: think = hard design or tricky logic. code = normal coding. quick = small mechanical edits, docs, "
    "renames. Give tasks different files, so branches do not clash. Use depends_on only when a task needs "
    "another one's result. check is the name of one command from the list below, or empty.";

// CLAUDE.md, then AGENTS.md, each cut to its first 5,000 characters; a file that cannot be read is
// passed over without a word.
std::string read_folder_rules(const fs::path& folder) {
  std::string rules;
  for (const char* name : {"CLAUDE.md", "AGENTS.md"}) {
    auto file = tools::resolve_in_folder(folder, name, false);
    if (!file) continue;
    auto text = tools::read_text_file_checked(*file);
    if (!text) continue;
    std::string_view kept = first_chars(*text, rules_chars);
    if (kept.empty()) continue;
    if (!rules.empty()) rules += "\n---\n";
    rules += kept;
  }
  return rules;
}

// `end` moves just past one line break per turn: for "a\nb\nc" and n = 2 it goes 0, 2, 4, and the
// one trailing break is cut to leave "a\nb". A text with fewer lines is kept whole, apart from a
// last break.
std::string first_lines(std::string_view text, std::size_t n) {
  std::size_t end = 0;
  for (std::size_t lines = 0; lines < n && end < text.size(); ++lines) {
    std::size_t nl = text.find('\n', end);
    end = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  std::string out(text.substr(0, end));
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

}  // namespace

asio::awaitable<Result<std::vector<TeamTask>>> planned_tasks(TeamContext ctx, std::string id, fs::path folder,
                                                             std::string text) {
  // Used twice: listed in the prompt, then given to `read_team_plan` to filter the checks. Without
  // a command store it stays empty, the prompt says "none" and no task gets a check.
  std::vector<std::string> names;
  if (ctx.state->tools && ctx.state->tools->commands)
    names = co_await ctx.app->runtime.run_blocking(
        [&] { return rules::allowed_commands(*ctx.state->tools->commands, folder); });
  std::string rules = co_await ctx.app->runtime.run_blocking([&] { return read_folder_rules(folder); });
  std::vector<std::string> ls_files{"ls-files"};  // not braced inside the await, which g++ 12 refuses
  auto listed = co_await team_git(ctx.app->runtime.io(), folder, std::move(ls_files));
  // Unlike an unreadable rules file, a failed listing ends the planning with the error of
  // `team_git`.
  if (!listed) co_return fail(std::move(listed.error()));
  std::string prompt = planner_prompt(names, rules, first_lines(*listed, listed_files), text);
  RoleCall call;
  call.role = "planner";
  call.tier = "think";
  call.pane = "team:" + id + ":plan";
  call.messages.push_back(team_role_message("user", prompt, {}));
  // A "Stop all" while the files were listed, or while the planner answers, ends the planning.
  StopRef job_stop;
  {
    std::lock_guard hold(ctx.job->lock);
    job_stop = ctx.job->job.stop;
  }
  // Filled in before the wrapping below, so that a stop applies to a scripted answer and to the
  // chat engine alike.
  if (!ctx.answer) ctx.answer = chat_answer(ctx.app, ctx.state);
  ctx.answer = answer_until_stopped(ctx.state, std::move(ctx.answer), {job_stop});
  auto answer = co_await ask_team_role(std::move(ctx), std::move(call));
  if (!answer) co_return fail(std::move(answer.error()));
  co_return read_team_plan(answer->text, names);
}

// An empty command list and empty rules are written out as "none" and "(none)"; an empty file list
// leaves its heading bare. The job's text comes last, between two marker lines that show where it
// begins and ends.
std::string planner_prompt(const std::vector<std::string>& command_names, std::string_view rules,
                           std::string_view files, std::string_view job_text) {
  std::string names;
  for (const auto& n : command_names) names += (names.empty() ? "" : ", ") + n;
  std::string prompt = planner_instructions;
  prompt += "\nCommands for check: ";
  prompt += names.empty() ? "none" : names;
  prompt += "\n\nThe folder's own rules:\n";
  prompt += rules.empty() ? std::string_view("(none)") : rules;
  prompt += "\n\nFiles in the folder:\n";
  prompt += files;
  prompt += "\n\nThe job:\n<<<\n";
  prompt += job_text;
  prompt += "\n>>>";
  return prompt;
}

asio::awaitable<void> plan_team(TeamContext ctx) {
  std::string id, text;
  fs::path folder;
  {
    std::lock_guard hold(ctx.job->lock);
    id = ctx.job->job.id;
    folder = ctx.job->job.folder;
    text = ctx.job->job.text;
  }
  Result<std::vector<TeamTask>> outcome;
  // A job left in "planning" would wait for ever: a fault ends the planning like any failure.
  try {
    // `ctx` is passed as a copy: `planned_tasks` moves its own away, and this one is still needed
    // for the update below.
    outcome = co_await planned_tasks(ctx, id, folder, text);
  } catch (const std::exception& e) {
    outcome = fail(std::string("The planner stopped on a fault: ") + e.what());
  } catch (...) {
    outcome = fail("The planner stopped on a fault");
  }
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  ctx.update([&](TeamJob& job) {
    if (!outcome) {
      job.state = "failed";
      job.error = outcome.error();
      return;
    }
    for (auto& t : *outcome) {
      // Ids are slugs and unique by now, so each task gets its own pane and branch: short name
      // "ab12" and id "t1" give "corvella/team-ab12/t1".
      t.pane = "team:" + job.id + ":" + t.id;
      t.branch = "corvella/team-" + job.short_name + "/" + t.id;
    }
    job.tasks = std::move(*outcome);
    job.state = "plan";
  });
}

asio::awaitable<Result<json::value>> start_team_plan(AppHandle app, std::shared_ptr<App> state, std::string job,
                                                     std::string folder, TeamAnswer answer) {
  std::string text(trim_white_space(job));
  if (text.empty()) co_return fail("Write the job first");
  auto checked = check_picked_folder(*state, folder);
  if (!checked) co_return fail(std::move(checked.error()));
  if (!*checked) co_return fail("Pick a folder first");
  const fs::path& picked = **checked;
  auto& io = app->runtime.io();

  std::vector<std::string> show_top{"rev-parse", "--show-toplevel"}, abbrev{"rev-parse", "--abbrev-ref", "HEAD"},
      head{"rev-parse", "HEAD"};
  auto top = co_await team_git(io, picked, std::move(show_top));
  if (!top) {
    // This one text is passed on as it is; every other failure is reported as a folder outside
    // git.
    if (top.error() == no_team_git_text) co_return fail(std::move(top.error()));
    co_return fail("Team mode only works in a git folder. This one is not.");
  }
  std::error_code ec;
  // A subfolder is refused here: picking /work/app/src gives the top /work/app, which differs from
  // the picked path.
  fs::path resolved = fs::canonical(fs::path(*top), ec);
  if (ec || resolved != picked)
    co_return fail("Pick the main folder of the git project, the one that holds the .git folder");
  // Before the first commit this call fails, as HEAD names no commit; on a detached HEAD it
  // succeeds and prints "HEAD" itself, hence the second check.
  auto branch = co_await team_git(io, picked, std::move(abbrev));
  if (!branch) co_return fail("This git folder has no commit yet. Make one first.");
  if (*branch == "HEAD") co_return fail("Switch to a branch first. This folder is not on one.");
  auto base = co_await team_git(io, picked, std::move(head));
  if (!base) co_return fail(std::move(base.error()));

  JobRef shared = make_team_job(std::move(text), picked, std::move(*branch), std::move(*base));
  // A branch an older job left under the same short name would fail this job's copies: one is drawn
  // that no branch here has yet.
  for (int draws = 1; draws < short_name_draws; ++draws) {
    // The pattern has no wildcard, so git matches whole path parts: "team-ab12" finds
    // "team-ab12/t1" but not "team-ab123/t1". One hit is enough, hence the count of 1.
    std::vector<std::string> refs{"for-each-ref", "--count=1", "--format=%(refname)",
                                  "refs/heads/corvella/team-" + shared->job.short_name};
    auto found = co_await team_git(io, picked, std::move(refs));
    if (!found || found->empty()) break;
    // Settled before the job is added and the planner starts, since `plan_team` builds the branch
    // names from it.
    shared->job.short_name = free_short_name(shared->job.text);
  }
  json::object view;
  {
    std::lock_guard hold(shared->lock);
    view = team_job_view(shared->job);
  }
  add_team_job(shared);
  {
    // The first event carries the very snapshot that the command answers.
    std::lock_guard hold(shared->lock);
    json::object payload;
    payload["job"] = view;
    app->shell.emit("team", payload);
  }
  TeamContext ctx{app, state, shared, std::move(answer), {}};
  asio::co_spawn(io, plan_team(std::move(ctx)), asio::detached);
  co_return json::value(std::move(view));
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> team_plan(Context& ctx) {
  co_return co_await start_team_plan(ctx.app(), ctx.state<App>(), ctx.text("job"), ctx.text("folder"));
}

}  // namespace corvella::team
