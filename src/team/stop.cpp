/*
 * Ends team work by firing stop handles and ending the answers in panes. stop_team_job gathers
 * handles and panes under the job's lock, then fires them after letting it go.
 * answer_until_stopped is the other half: it wraps a role's answer function so that a fired handle
 * reaches stop_pane_answer for the pane that is answering. cancel_team_job uses no handles and
 * changes the job's state directly.
 */
#include "team/stop.h"

#include "core/app_state.h"
#include "core/engine_state.h"
#include "core/turn.h"
#include "engines/question.h"

#include "util/asio_frames.h"

namespace corvella::team {

void stop_pane_answer(App& app, std::string_view pane) {
  engines::stop_pane(app, pane);
  StopRef key_stop;
  {
    // The copied reference keeps the handle alive once the lock is gone, even if its entry is
    // removed from the map.
    std::lock_guard hold(app.api_stops_lock);
    if (auto it = app.api_stops.find(pane); it != app.api_stops.end()) key_stop = it->second;
  }
  // Fired outside the lock: its waiters may take other locks.
  if (key_stop) key_stop->signal();
}

Result<> stop_team_job(App& app, std::string_view job_id, const std::optional<std::string>& task_id) {
  auto found = find_team_job(job_id);
  if (!found) return fail(std::move(found.error()));
  std::vector<StopRef> signals;
  std::vector<std::string> panes;
  {
    std::lock_guard hold((*found)->lock);
    TeamJob& job = (*found)->job;
    // With a task named, the job's own handle stays quiet, so the other tasks go on.
    if (!task_id) signals.push_back(job.stop);
    for (const auto& t : job.tasks) {
      if (task_id && t.id != *task_id) continue;
      // A waiting task has no answer to end. When the whole job stops, the job's handle keeps it
      // from being chosen and end_round marks it "stopped".
      if (t.status != "working" && t.status != "checking") continue;
      panes.push_back(t.pane);
      if (auto it = job.task_stops.find(t.id); it != job.task_stops.end() && it->second) signals.push_back(it->second);
    }
  }
  // Handles go before panes: a worker whose answer ends must already find its handle fired, or it
  // could go on to commit.
  for (const auto& s : signals) s->signal();
  for (const auto& p : panes) stop_pane_answer(app, p);
  std::string prefix = "team:" + std::string(job_id);
  stop_pane_answer(app, prefix + ":plan");
  stop_pane_answer(app, prefix + ":review");
  return {};
}

Result<> cancel_team_job(Shell& shell, std::string_view job_id) {
  auto found = find_team_job(job_id);
  if (!found) return fail(std::move(found.error()));
  SharedJob& shared = **found;
  // The look and the change under one hold, so that an approval in between cannot start a cancelled job.
  std::lock_guard hold(shared.lock);
  TeamJob& job = shared.job;
  if (job.state != "plan" && job.state != "failed") return {};
  job.state = "cancelled";
  job.sent_at = TeamClock::now();
  send_team_job(shell, job);
  return {};
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): not a coroutine: it makes one
TeamAnswer answer_until_stopped(const std::shared_ptr<App>& state, TeamAnswer answer, std::vector<StopRef> stops) {
  std::weak_ptr<App> weak = state;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the lambda copies what it uses
  return [weak, answer = std::move(answer), stops = std::move(stops)](
             engines::Question question, engines::NewsFn news) -> asio::awaitable<json::object> {
    auto app = weak.lock();
    std::shared_ptr<engines::EngineState> engines = app ? app->engines : nullptr;
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a struct, not a coroutine
    struct Held {
      // The destructor cleans up on every way out, an exception included. Callbacks are forgotten
      // before the question ends, so a late signal cannot end a later answer in the same pane. The
      // engines reference is held here because app is let go before the answer starts.
      std::shared_ptr<engines::EngineState> engines;
      std::string pane;
      std::vector<std::pair<StopRef, std::uint64_t>> watching;
      ~Held() {
        for (auto& [stop, id] : watching) stop->forget(id);
        if (engines) engines::end_question(*engines, pane);
      }
    } held{engines, question.pane, {}};
    if (engines) engines::begin_question(*engines, question.pane);
    app.reset();  // a long answer does not keep the application alive
    for (const auto& stop : stops) {
      if (!stop) continue;
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      std::uint64_t id = stop->on_stop([weak, pane = question.pane] {
        if (auto a = weak.lock()) stop_pane_answer(*a, pane);
      });
      held.watching.emplace_back(stop, id);
    }
    // Looked at only after the callbacks are registered. The other way round, a signal fired
    // between the look and the registration could be missed.
    for (const auto& stop : stops)
      if (stop && stop->signalled()) co_return json::object{{"error", engines::stopped_text}};
    co_return co_await answer(std::move(question), std::move(news));
  };
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> team_stop(Context& ctx) {
  auto app = ctx.state<App>();
  auto stopped = stop_team_job(*app, ctx.text("job"), ctx.optional_text("task"));
  if (!stopped) co_return fail(std::move(stopped.error()));
  co_return json::value(nullptr);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> team_cancel(Context& ctx) {
  auto cancelled = cancel_team_job(ctx.app()->shell, ctx.text("job"));
  if (!cancelled) co_return fail(std::move(cancelled.error()));
  co_return json::value(nullptr);
}

}  // namespace corvella::team
