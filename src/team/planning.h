#pragma once
// Planning a team job: `team_plan` checks the folder and its git state, makes the job in "planning" and
// answers at once; the planner then asks the planner model for the tasks (with the folder's rules files,
// file list and allowed command names in its prompt) and leaves the job in "plan" or "failed".
#include <string>
#include <string_view>
#include <vector>

#include "team/context.h"

namespace corvella::team {

// The planner's prompt for a job.
std::string planner_prompt(const std::vector<std::string>& command_names, std::string_view rules,
                           std::string_view files, std::string_view job_text);

// The tasks the planner model gives for the job, with the rules, files and commands of its folder.
asio::awaitable<Result<std::vector<TeamTask>>> planned_tasks(TeamContext ctx, std::string id,
                                                             std::filesystem::path folder, std::string text);

// The planner: runs as a task of its own, never awaited, and ends by writing the job's outcome.
asio::awaitable<void> plan_team(TeamContext ctx);

// The team_plan checks and the new job, with the planner started on it. `answer` scripts the planner's
// model in tests; empty means the chat engine.
asio::awaitable<Result<json::value>> start_team_plan(AppHandle app, std::shared_ptr<App> state, std::string job,
                                                     std::string folder, TeamAnswer answer = {});

asio::awaitable<Result<json::value>> team_plan(Context& ctx);

}  // namespace corvella::team
