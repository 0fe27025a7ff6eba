#pragma once
// Every model call of team mode: the planner's, each worker's and the reviewer's. A call picks the
// company and model for its tier, runs one chat answer in the role's pane, gathers the answer's text and
// books its usage on the job, the role and the task. A company whose plan runs out is marked used up
// for the whole job, a note says where the work moved, and the next company of the tier's order tries.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records.h"
#include "team/context.h"
#include "util/result.h"

namespace corvella::team {

// A chat message of `role` ("user" or "assistant") with the files attached as text.
engines::Message team_role_message(std::string_view role, std::string_view text,
                                   const std::vector<std::pair<std::string, std::string>>& files);

struct RoleCall {
  std::string role;  // "planner", "worker" or "reviewer"
  std::string tier;  // "think", "code" or "quick"
  std::string pane;
  std::vector<engines::Message> messages;
  std::optional<std::string> folder;  // a worker's task copy
  std::optional<std::string> task;    // the task whose fields the call keeps up to date
  std::optional<engines::Pick> keep;  // used again while its company has usage left
};

struct RoleAnswer {
  std::string text;
  engines::Pick pick;
};

// The text an attempt's answer gathered; the relay writes it while the answer runs.
struct AnswerText {
  std::mutex lock;
  std::string text;
};

// The news callback of one attempt: gathers the text, books usage and `paid` through the limited update.
engines::NewsFn team_news_relay(const TeamContext& ctx, std::string role, std::optional<std::string> task,
                                std::shared_ptr<AnswerText> text);

asio::awaitable<Result<RoleAnswer>> ask_team_role(TeamContext ctx, RoleCall call);

}  // namespace corvella::team
