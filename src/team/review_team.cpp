#include "team/review_team.h"

namespace corvella::team {

// Until the reviewer's call is in place a job's first round is its only one.
asio::awaitable<Result<std::vector<TeamTask>>> review_team(TeamContext ctx) {
  (void)ctx;
  co_return std::vector<TeamTask>{};
}

}  // namespace corvella::team
