/*
 * Applies the user's edits to a planned job and turns an approved plan into a running one. Both
 * commands find the job by id and then test its state under its own lock, where "plan" is the gate
 * that edits and approval share. The run is spawned on the runtime's io context, so the approving
 * command answers without waiting for it.
 */
#include "team/hands.h"

#include "team/run.h"

#include "util/asio_frames.h"

namespace corvella::team {

namespace {

bool is_tier(std::string_view tier) { return tier == "think" || tier == "code" || tier == "quick"; }

// A malformed edit is skipped without an error, so the rest of the batch still applies: anything
// but an object is read as an empty one.
void apply_edit(TeamJob& job, const json::value& edit) {
  const json::object empty;
  const json::object& o = edit.is_object() ? edit.get_object() : empty;
  const json::value* id_value = o.if_contains("id");
  // An id of another type names no task.
  std::string_view id = id_value && id_value->is_string() ? std::string_view(id_value->get_string()) : "";
  const json::value* remove = o.if_contains("remove");
  // Only a boolean true removes; {"remove": false, "tier": "quick"} falls through to the tier
  // change.
  if (remove && remove->is_bool() && remove->get_bool()) {
    std::erase_if(job.tasks, [&](const TeamTask& t) { return t.id == id; });
    // A task that waited for the dropped one would otherwise never become ready.
    for (auto& t : job.tasks) std::erase(t.depends_on, id);
    return;
  }
  const json::value* tier = o.if_contains("tier");
  if (!tier || !tier->is_string() || !is_tier(tier->get_string())) return;
  for (auto& t : job.tasks)
    if (t.id == id) {
      t.tier = std::string(tier->get_string());
      return;
    }
}

}  // namespace

Result<> edit_team_plan(SharedJob& shared, Shell& shell, const json::array& edits) {
  std::lock_guard hold(shared.lock);
  TeamJob& job = shared.job;
  if (job.state != "plan") return fail(plan_not_changeable_text);
  for (const auto& edit : edits) apply_edit(job, edit);
  // Sending does not stamp the time itself, and update_team_job would lock the mutex held here
  // again, so the stamp that update_team_job_limited measures from is set by hand.
  job.sent_at = TeamClock::now();
  send_team_job(shell, job);
  return {};
}

Result<> approve_team_plan(const AppHandle& app, std::shared_ptr<App> state, std::string_view id, TeamAnswer answer) {
  auto found = find_team_job(id);
  if (!found) return fail(std::move(found.error()));
  JobRef job = *found;
  {
    // The state changes under the same lock as the test, so a second press finds "running".
    std::lock_guard hold(job->lock);
    if (job->job.state != "plan") return fail(plan_answered_text);
    if (job->job.tasks.empty()) return fail(no_tasks_left_text);
    job->job.state = "running";
  }
  TeamContext ctx{app, std::move(state), job, std::move(answer), {}};
  ctx.update([](TeamJob&) {});
  // The context moves into the coroutine with its JobRef, which keeps the job alive after this
  // function returns.
  asio::co_spawn(app->runtime.io(), run_team(std::move(ctx)), asio::detached);
  return {};
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> team_edit(Context& ctx) {
  auto found = find_team_job(ctx.text("job"));
  if (!found) co_return fail(std::move(found.error()));
  auto edited = edit_team_plan(**found, ctx.app()->shell, ctx.json_list("edits"));
  if (!edited) co_return fail(std::move(edited.error()));
  co_return json::value(nullptr);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> team_approve(Context& ctx) {
  auto approved = approve_team_plan(ctx.app(), ctx.state<App>(), ctx.text("job"));
  if (!approved) co_return fail(std::move(approved.error()));
  co_return json::value(nullptr);
}

}  // namespace corvella::team
