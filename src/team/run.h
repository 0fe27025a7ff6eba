#pragma once
// The run of an approved job: tasks start as their dependencies finish, never more at once than the
// `parallel` setting read at the start; when no more can start the reviewer looks once, its fixes are a
// second and last round, and the job ends "ready" or, after a stop, "stopped".
#include <string>

#include <boost/asio.hpp>

#include "team/context.h"
#include "util/stop.h"

namespace corvella::team {

// The tasks' run: how one task was worked. Scripted in tests; the worker task by default.
using TaskWork = std::function<asio::awaitable<Result<>>(TeamContext ctx, std::string task_id, StopRef stop)>;
// The review after the first round. Scripted in tests; review_team by default.
using TeamReview = std::function<asio::awaitable<Result<std::vector<TeamTask>>>(TeamContext ctx)>;

struct RunParts {
  TaskWork work;
  TeamReview review;
};

// Never awaited by the one that starts it; its outcome is the job record.
asio::awaitable<void> run_team(TeamContext ctx, RunParts parts = {});

// One started task: marks it working with its start, runs the worker and records how it ended.
asio::awaitable<void> track_team_task(TeamContext ctx, std::string task_id, StopRef stop, TaskWork work = {});

}  // namespace corvella::team
