#include "team/review_team.h"

#include <array>
#include <set>

#include "rules/commands.h"
#include "team/git.h"
#include "team/plan.h"
#include "team/roles.h"
#include "team/stop.h"
#include "tools/tool_state.h"
#include "util/text.h"

#include "util/asio_frames.h"

namespace corvella::team {

namespace fs = std::filesystem;

namespace {

struct Reviewed {
  std::string id, title, branch;
};

// The diff the reviewer reads is bounded: a model's prompt has a limit, and a huge change says little
// more than its first part does.
constexpr std::size_t task_diff_chars = 30'000;
constexpr std::size_t combined_diff_bytes = 90'000;
constexpr std::size_t summary_chars = 200;

constexpr std::string_view reviewer_instructions =
    "You review the work of a small team of AI helpers. You see the job and the combined diff of their "
    "branches, nothing else.\n"
    "Reply with ONE JSON object only. Either {\"verdict\":\"approve\",\"summary\":\"one line\"} or "
    "{\"verdict\":\"fixes\",\"summary\":\"one line\",\"tasks\":[{\"id\":\"f1\",\"title\":\"3 to 6 words\","
    "\"brief\":\"short and complete\",\"files\":[\"paths\"],\"tier\":\"think|code|quick\",\"check\":\"\"}]}.\n"
    "Only ask for fixes for real bugs, or parts of the job that are missing. Style opinions are not fixes. "
    "At most 4 fixes.";

struct ReviewAnswer {
  std::string summary;
  bool fixes = false;
  std::string tasks;  // {"tasks": ...} as read_team_plan reads a plan, when fixes are asked for
};

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the runtime outlives every task
asio::awaitable<std::string> combined_task_diff(asio::io_context& io, fs::path folder, std::string base,
                                                std::vector<std::array<std::string, 3>> tasks) {
  std::string combined;
  for (const auto& [id, title, branch] : tasks) {
    std::string range = base;
    range.append("...").append(branch);
    std::vector<std::string> args{"diff", std::move(range)};
    // No character is longer than four bytes, so this many bytes hold the characters that are kept.
    auto diff = co_await team_git(io, folder, std::move(args), 4 * task_diff_chars);
    // A branch git cannot show is reviewed as empty rather than holding up the others.
    std::string kept = diff ? first_chars_text(*diff, task_diff_chars) : std::string();
    combined.append("\n=== Task ").append(id).append(": ").append(title).append(" ===\n").append(kept).append("\n");
    if (combined.size() > combined_diff_bytes) {
      combined += "\n(more of the diff left out)\n";
      break;
    }
  }
  co_return combined;
}

Result<ReviewAnswer> read_review_answer(std::string_view answer) {
  std::size_t open = answer.find('{');
  std::size_t close = answer.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return fail("The reviewer did not answer");
  auto parsed = parse_json(answer.substr(open, close - open + 1));
  if (!parsed || !parsed->is_object()) return fail("The review could not be read");
  ReviewAnswer read;
  if (auto summary = text_member(*parsed, "summary")) read.summary = first_chars_text(*summary, summary_chars);
  auto verdict = text_member(*parsed, "verdict");
  read.fixes = verdict && *verdict == "fixes";
  if (read.fixes) {
    const json::value* tasks = member(*parsed, "tasks");
    read.tasks = json::serialize(json::object{{"tasks", tasks ? *tasks : json::value(nullptr)}});
  }
  return read;
}

void take_fixes(std::vector<TeamTask>& fixes, std::set<std::string, std::less<>> taken,
                const std::vector<std::string>& reviewed) {
  std::size_t n = 0;
  for (auto& fix : fixes) {
    ++n;
    // Renamed against the fixes already taken too, so that two fixes never end up with one id.
    while (taken.contains(fix.id)) fix.id = "fix" + std::to_string(n) + "-" + fix.id;
    taken.insert(fix.id);
    fix.depends_on = reviewed;
    fix.fix = true;
  }
}

}  // namespace

asio::awaitable<Result<std::vector<TeamTask>>> review_team(TeamContext ctx) {
  std::string id, text, base;
  fs::path folder;
  std::vector<std::array<std::string, 3>> done;
  StopRef job_stop;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  ctx.update([&](TeamJob& job) {
    id = job.id;
    folder = job.folder;
    text = job.text;
    base = job.base;
    job_stop = job.stop;
    for (const auto& t : job.tasks)
      if (t.status == "done") done.push_back({t.id, t.title, t.branch});
  });
  if (done.empty()) co_return std::vector<TeamTask>{};
  std::vector<std::string> reviewed;
  reviewed.reserve(done.size());
  for (const auto& d : done) reviewed.push_back(d[0]);

  auto diffing = combined_task_diff(ctx.app->runtime.io(), folder, base, done);
  std::string combined = co_await std::move(diffing);
  std::string question = std::string(reviewer_instructions) + "\n\nThe job:\n<<<\n" + text +
                         "\n>>>\n\nThe combined diff:\n" + combined;

  RoleCall call;
  call.role = "reviewer";
  call.tier = "think";
  call.pane = "team:" + id + ":review";
  call.messages.push_back(team_role_message("user", question, {}));
  // A stop while the diffs were made, or while the reviewer answers, ends the review with "Stopped".
  TeamAnswer answer = ctx.answer ? ctx.answer : chat_answer(ctx.app, ctx.state);
  ctx.answer = answer_until_stopped(ctx.state, std::move(answer), {job_stop});
  TeamContext asking = ctx;
  auto calling = ask_team_role(std::move(asking), std::move(call));
  auto called = co_await std::move(calling);
  if (!called) co_return fail(std::move(called.error()));

  auto read = read_review_answer(called->text);
  if (!read) co_return fail(std::move(read.error()));

  if (!read->fixes) {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    ctx.update([&](TeamJob& job) { job.verdict = "approved. " + read->summary; });
    co_return std::vector<TeamTask>{};
  }

  std::vector<std::string> names;
  if (ctx.state->tools && ctx.state->tools->commands)
    names = co_await ctx.app->runtime.run_blocking(
        [&] { return rules::allowed_commands(*ctx.state->tools->commands, folder); });
  // Fixes that cannot be read are no fixes; the verdict then counts none.
  std::vector<TeamTask> fixes = read_team_plan(read->tasks, names).value_or(std::vector<TeamTask>{});
  std::set<std::string, std::less<>> taken;
  {
    std::lock_guard hold(ctx.job->lock);
    for (const auto& t : ctx.job->job.tasks) taken.insert(t.id);
  }
  take_fixes(fixes, std::move(taken), reviewed);
  std::size_t count = fixes.size();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  ctx.update([&](TeamJob& job) {
    job.verdict = std::to_string(count) + " fix" + (count == 1 ? "" : "es") + " asked for. " + read->summary;
  });
  co_return fixes;
}

}  // namespace corvella::team
