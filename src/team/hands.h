#pragma once
// The plan in the user's hands: between planning and the run the user may drop tasks or move them to
// another tier, and nothing runs until the plan is approved. Approval starts the job's run once, also
// when the button is pressed twice.
#include <memory>
#include <string>

#include "core/commands.h"
#include "team/context.h"
#include "util/json.h"
#include "util/result.h"

namespace corvella::team {

inline constexpr const char* plan_not_changeable_text = "The plan can only be changed before you approve it";
inline constexpr const char* plan_answered_text = "This plan was already answered";
inline constexpr const char* no_tasks_left_text = "There are no tasks left to run";

// Applies the page's edits ({id, remove} or {id, tier}) in order to a job waiting in "plan", and sends
// the job with the "team" event under its lock even when nothing changed.
Result<> edit_team_plan(SharedJob& job, Shell& shell, const json::array& edits);

// Moves a job from "plan" to "running" and starts its run, which is not awaited. `answer` scripts the
// helpers' model in tests; empty means the chat engine.
Result<> approve_team_plan(const AppHandle& app, std::shared_ptr<App> state, std::string_view id, TeamAnswer answer = {});

asio::awaitable<Result<json::value>> team_edit(Context& ctx);
asio::awaitable<Result<json::value>> team_approve(Context& ctx);

}  // namespace corvella::team
