#pragma once
// Stopping and cancelling team jobs. A stop only fires signals and ends the answers of the job's panes;
// the run and the workers notice it and record the "stopped" states themselves. A cancel is for a job
// that never ran: its plan waits for approval, or its planning failed.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands.h"
#include "team/context.h"
#include "util/result.h"
#include "util/stop.h"

namespace corvella::team {

// Ends whatever answers in the pane: its tool calls and its agent turn, then a key answer's own stop
// signal, if one is registered for the pane. Nothing happens for an idle pane.
void stop_pane_answer(App& app, std::string_view pane);

// Fires the job's signal (when no task is named) and the signals of the working and checking tasks that
// take part, ends their panes' answers, and always the planner's and the reviewer's.
Result<> stop_team_job(App& app, std::string_view job_id, const std::optional<std::string>& task_id);

// "plan" or "failed" becomes "cancelled", with one "team" event; any other state stays without a word.
Result<> cancel_team_job(Shell& shell, std::string_view job_id);

// The answer of a role call as `answer` gives it, raced against `stops`: a signal that has fired before
// the call gives {"error": "Stopped"} without asking the model, and one that fires while the model
// answers ends the pane's answer at once. The pane's question is held from before the first look at the
// signals, so that a stop in between is not lost on an answer that has not registered yet.
TeamAnswer answer_until_stopped(const std::shared_ptr<App>& state, TeamAnswer answer, std::vector<StopRef> stops);

// The commands.
asio::awaitable<Result<json::value>> team_stop(Context& ctx);
asio::awaitable<Result<json::value>> team_cancel(Context& ctx);

}  // namespace corvella::team
