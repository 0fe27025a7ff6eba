#pragma once
// What every team routine that works for one job is given: the application handle (events, the reply
// sender, the runtime), the shared state (store, commands, tools) and the job. Copied for each task.
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio.hpp>

#include "core/app_state.h"
#include "core/application.h"
#include "engines/answer.h"
#include "team/jobs.h"

namespace corvella::team {

// One chat answer in a pane, as answer_chat gives it; `news` sees every news item of the answer.
using TeamAnswer = std::function<asio::awaitable<json::object>(engines::Question question, engines::NewsFn news)>;

struct TeamContext {
  AppHandle app;
  std::shared_ptr<App> state;
  JobRef job;
  // Tests script these; by default the chat engine answers and the monotonic clock runs.
  TeamAnswer answer;
  std::function<TeamClock::time_point()> clock;

  std::optional<TeamClock::time_point> now() const {
    if (clock) return clock();
    return std::nullopt;
  }
  void update(const std::function<void(TeamJob&)>& change) const {
    update_team_job(*job, app->shell, change, now());
  }
};

// The chat engine's answer with the reply sender of the application: what TeamContext::answer is when
// nothing scripts it.
TeamAnswer chat_answer(const AppHandle& app, const std::shared_ptr<App>& state);

}  // namespace corvella::team
