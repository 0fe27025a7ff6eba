/*
 * Carries a question from another computer to its end as an answer in a pane here. `run_task`
 * first stops the pane's older runs and waits for them, then answers; each payload goes through
 * `run_news_sink` into the run's state, and the end is set last. Watchers read that state under
 * the run's own lock and are woken by its signal after a change. Stopping is a separate task that
 * repeats its request until the run shows an end or its passes are used up. Where both locks are
 * needed, `runs_lock` is taken before a run's own.
 */
#include "far/work_runs.h"

#include <exception>

#include "engines/answer.h"
#include "engines/question.h"
#include "far/far_records.h"
#include "sync/records.h"
#include "team/stop.h"
#include "tools/undo.h"

#include "util/asio_frames.h"

namespace corvella::far {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr int older_looks = 100;
constexpr auto older_pause = 100ms;
constexpr int stop_passes = 50;
constexpr auto stop_pause = 200ms;

asio::awaitable<void> pause(std::chrono::milliseconds ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, ms);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<json::object> answer_for_run(std::shared_ptr<App> app, engines::NewsFn relay, std::string pane,
                                             RunInputs inputs) {
  // Has to come before the question is built, which moves `messages` out of `inputs`.
  engines::set_question_approval(app, pane, inputs.messages, inputs.approve);
  engines::Question question{pane, std::move(inputs.pick), std::move(inputs.messages), std::move(inputs.folder),
                             inputs.use_key, {}};
  auto answering = engines::answer_chat(app, std::move(relay), std::move(question));
  co_return co_await std::move(answering);
}

asio::awaitable<void> stop_run_task(std::shared_ptr<App> app, RunRef run) {
  // One request may come too early: a run still waiting in `run_task` for older runs has no answer
  // going yet. So it is repeated, 50 passes x 200 ms, about 10 s in all, and the end is looked for
  // before each one, since a later run may by then be answering in the same pane.
  for (int pass = 1;; ++pass) {
    if (run_ended(*run)) co_return;
    team::stop_pane_answer(*app, run->pane);
    co_await pause(stop_pause);
    if (pass >= stop_passes) co_return;
  }
}

}  // namespace

std::vector<RunRef> open_runs_of_pane(const WorkTables& work, std::string_view pane) {
  std::vector<RunRef> open;
  for (const auto& [id, run] : work.runs) {
    if (run->pane == pane && !run_ended(*run)) open.push_back(run);
  }
  return open;
}

// Takes the run's own lock, so the caller must not hold it already.
bool run_ended(Run& run) {
  std::lock_guard hold(run.lock);
  return run.state.end.has_value();
}

asio::awaitable<void> run_task(std::shared_ptr<Far> far, RunRef run, RunInputs inputs) {
  auto app = far_app(*far);
  for (const auto& older : inputs.older) {
    stop_run(*far, older);
    // The older run's end is set by its own task, so it can only be looked for here; after 100
    // looks the new answer starts even without it.
    for (int look = 0; look < older_looks && !run_ended(*older); ++look) co_await pause(older_pause);
  }
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  engines::NewsFn relay = [weak = std::weak_ptr<Far>(far), run](const json::value& payload) {
    if (auto held = weak.lock()) run_news_sink(*held, *run, payload);
  };
  json::value end;
  try {
    if (!app) throw std::runtime_error("ending");
    auto answering = asio::co_spawn(co_await asio::this_coro::executor,
                                    answer_for_run(app, std::move(relay), run->pane, std::move(inputs)),
                                    asio::use_awaitable);
    end = co_await std::move(answering);
  } catch (...) {
    // A closing application and a fault in the answer both become an end, as a run without one
    // would keep its watchers asking.
    end = json::object{{"error", run_broke_off}};
  }
  {
    // End and time are set together because `prune_ended` counts a run only when it has both.
    std::lock_guard hold(run->lock);
    run->state.end = std::move(end);
    run->state.ended_at = std::chrono::steady_clock::now();
    run->state.cards.clear();
  }
  run->news_signal.fire();
}

void run_news_sink(Far& far, Run& run, const json::value& payload) {
  const json::value* found = member(payload, "news");
  if (!found || found->is_null()) return;
  const json::value& news = *found;
  const json::value* change = member(news, "change");
  std::optional<std::string> card;
  if (change) {
    if (auto id = text_member(*change, "id")) card = std::string(*id);
  }
  if (card) {
    bool known = false;
    {
      // Let go before the store is written, so watchers are not held up by that write.
      std::lock_guard hold(run.lock);
      known = run.state.cards.contains(*card);
    }
    auto app = far_app(far);
    if (!known && app && app->store) remember_card_computer(*app->store, *card, run.requester);
  }
  auto paths = news_picture_paths(news);
  {
    std::lock_guard hold(run.lock);
    for (auto& p : paths) run.state.pictures.insert(std::move(p));
    if (card) {
      // The entry stays when the card stops waiting and only loses its hash; that is how a later
      // item of the same card is found to be known.
      const bool waiting = text_member(*change, "state") == std::optional<std::string_view>("waiting");
      run.state.cards.insert_or_assign(*card, waiting ? sync::short_hash_text(*change) : std::string());
    }
    run.state.news.push_back(news);
  }
  run.news_signal.fire();
}

Result<json::value> change_diff(App& app, std::string_view change_id) {
  if (!app.tools) return fail("The file tools are not ready yet");
  auto record = tools::undo_record_path(*app.tools, change_id);
  if (!record) return fail(record.error());
  const json::value* rows = member(*record, "diff");
  return rows ? *rows : json::value(nullptr);
}

void stop_run(Far& far, RunRef run) {
  auto app = far_app(far);
  if (!app || !app->runtime) return;
  asio::co_spawn(app->runtime->io(), stop_run_task(app, std::move(run)), asio::detached);
}

void stop_runs_of_device(Far& far, std::string_view device) {
  std::vector<RunRef> going;
  {
    // Only collected under the table's lock; the stops are started after it is let go.
    std::lock_guard hold(far.work->runs_lock);
    for (const auto& [id, run] : far.work->runs) {
      if (run->requester == device && !run_ended(*run)) going.push_back(run);
    }
  }
  for (auto& run : going) stop_run(far, std::move(run));
}

}  // namespace corvella::far
