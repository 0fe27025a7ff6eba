#pragma once
// The one review of a job's finished work after its first round: the reviewer reads the done tasks'
// combined diff and may ask for fix tasks, which the run does as a second and last round.
#include <vector>

#include <boost/asio.hpp>

#include "team/context.h"
#include "team/jobs.h"
#include "util/result.h"

namespace corvella::team {

// The fix tasks the reviewer asks for (none when it approves), ready to append to the job's tasks, or
// the text of why the review did not finish.
asio::awaitable<Result<std::vector<TeamTask>>> review_team(TeamContext ctx);

}  // namespace corvella::team
