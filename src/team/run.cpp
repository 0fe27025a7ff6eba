#include "team/run.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/app_state.h"
#include "team/config.h"
#include "team/review_team.h"
#include "team/task.h"
#include "util/time.h"

#include "util/asio_frames.h"

namespace corvella::team {

namespace {

using Ended = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

bool is_active(const TeamTask& t) { return t.status == "working" || t.status == "checking"; }

bool is_ready(const TeamJob& job, const TeamTask& t) {
  if (t.status != "waiting") return false;
  for (const auto& d : t.depends_on) {
    bool done = false;
    for (const auto& other : job.tasks)
      if (other.id == d) {
        done = other.status == "done";
        break;
      }
    if (!done) return false;
  }
  return true;
}

// Chooses and marks the tasks that may start now, in list order, up to the free places.
std::vector<std::pair<std::string, StopRef>> choose_tasks(TeamJob& job, std::size_t parallel, bool stopped) {
  std::vector<std::pair<std::string, StopRef>> chosen;
  if (stopped) return chosen;
  std::size_t active = 0;
  for (const auto& t : job.tasks) active += is_active(t);
  if (active >= parallel) return chosen;
  std::size_t free = parallel - active;
  for (auto& t : job.tasks) {
    if (chosen.size() == free) break;
    if (!is_ready(job, t)) continue;
    auto stop = std::make_shared<StopHandle>();
    job.task_stops.insert_or_assign(t.id, stop);
    // Marked here, under the choosing's lock, so that the next pass cannot choose it again.
    t.status = "working";
    chosen.emplace_back(t.id, std::move(stop));
  }
  return chosen;
}

// What a round leaves: every task still waiting gets the round's end word and says why it never ran.
void end_round(TeamJob& job, bool stopped) {
  std::vector<std::string> unfinished;
  for (const auto& t : job.tasks)
    if (t.status == "failed" || t.status == "stopped") unfinished.push_back(t.id);
  const char* word = stopped ? "stopped" : "failed";
  for (auto& t : job.tasks) {
    if (t.status != "waiting") continue;
    t.status = word;
    t.note = "It did not start.";
    for (const auto& d : t.depends_on)
      if (std::find(unfinished.begin(), unfinished.end(), d) != unfinished.end()) {
        t.note = "It needed " + d + ", which did not finish.";
        break;
      }
  }
}

TaskWork default_work() {
  return [](TeamContext ctx, std::string id, StopRef stop) { return run_team_task(std::move(ctx), std::move(id), std::move(stop)); };
}

// One round: passes until no task run is under way.
asio::awaitable<void> run_round(TeamContext ctx, StopRef job_stop, std::size_t parallel, TaskWork work) {
  auto ex = co_await asio::this_coro::executor;
  // Each task run rings once at its end; there are never more runs under way than places.
  auto ended = std::make_shared<Ended>(ex, 64);
  std::size_t under_way = 0;
  for (;;) {
    std::vector<std::pair<std::string, StopRef>> chosen;
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    ctx.update([&](TeamJob& job) { chosen = choose_tasks(job, parallel, job_stop->signalled()); });
    for (auto& [id, stop] : chosen) {
      ++under_way;
      asio::co_spawn(ex, track_team_task(ctx, id, stop, work),
                     // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
                     [ended](const std::exception_ptr&) { ended->try_send(boost::system::error_code{}); });
    }
    if (under_way == 0) co_return;
    auto next = ended->async_receive(asio::use_awaitable);
    co_await std::move(next);
    --under_way;
  }
}

asio::awaitable<void> run_rounds(TeamContext ctx, RunParts parts) {
  const std::size_t parallel = read_team_config(*ctx.state->store).parallel;
  StopRef job_stop;
  {
    std::lock_guard hold(ctx.job->lock);
    job_stop = ctx.job->job.stop;
  }
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  ctx.update([](TeamJob& job) { job.state = "running"; });
  for (int round = 0;; ++round) {
    co_await run_round(ctx, job_stop, parallel, parts.work);
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    ctx.update([&](TeamJob& job) { end_round(job, job_stop->signalled()); });
    if (round == 1 || job_stop->signalled()) break;
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    ctx.update([](TeamJob& job) { job.state = "reviewing"; });
    auto fixes = co_await parts.review(ctx);
    if (!fixes) {
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      ctx.update([&](TeamJob& job) { job.verdict = "The review did not finish: " + fixes.error(); });
      break;
    }
    if (fixes->empty()) break;
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    ctx.update([&](TeamJob& job) {
      job.state = "running";
      for (auto& t : *fixes) {
        t.pane = "team:" + job.id + ":" + t.id;
        t.branch = "corvella/team-" + job.short_name + "/" + t.id;
        job.tasks.push_back(std::move(t));
      }
    });
  }
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  ctx.update([&](TeamJob& job) { job.state = job_stop->signalled() ? "stopped" : "ready"; });
}

}  // namespace

asio::awaitable<void> track_team_task(TeamContext ctx, std::string task_id, StopRef stop, TaskWork work) {
  if (!work) work = default_work();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto find = [&](TeamJob& job) -> TeamTask* {
    for (auto& t : job.tasks)
      if (t.id == task_id) return &t;
    return nullptr;
  };
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  ctx.update([&](TeamJob& job) {
    if (TeamTask* t = find(job)) {
      t->status = "working";
      t->started = now_ms();
    }
  });
  Result<> outcome;
  // A fault in the worker must not leave the task "working" for ever, holding its place.
  try {
    outcome = co_await work(ctx, task_id, stop);
  } catch (const std::exception& e) {
    outcome = fail(std::string("The task stopped on a fault: ") + e.what());
  } catch (...) {
    outcome = fail("The task stopped on a fault");
  }
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  ctx.update([&](TeamJob& job) {
    TeamTask* t = find(job);
    if (!t) return;
    t->ended = now_ms();
    if (outcome) t->status = "done";
    else if (outcome.error() == "Stopped") t->status = "stopped";
    else {
      t->status = "failed";
      t->note = outcome.error();
    }
  });
}

asio::awaitable<void> run_team(TeamContext ctx, RunParts parts) {
  if (!parts.work) parts.work = default_work();
  if (!parts.review) parts.review = [](TeamContext c) { return review_team(std::move(c)); };
  try {
    co_await run_rounds(ctx, std::move(parts));
  } catch (const std::exception& e) {
    // A job left "running" would hold the user's branches for ever: a fault ends the run like a failed review.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    ctx.update([&](TeamJob& job) {
      job.verdict = std::string("The run stopped on a fault: ") + e.what();
      job.state = job.stop->signalled() ? "stopped" : "ready";
    });
  }
}

}  // namespace corvella::team
