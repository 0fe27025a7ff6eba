/*
 * Passes stops, closings, card answers and spoken words on to the computer that works out a pane's
 * answer. Functions that look a pane or card up in the tables of Far's `work` copy what they need
 * under that table's lock, let go of it, and only then signal, call or spawn. Stops and card
 * answers run as detached tasks that try again after a failed call; a closing is sent once, and
 * steering is awaited by its command. Each task is given a shared Far, so it can outlive the
 * caller that started it.
 */
#include "far/forward.h"

#include "engines/steer.h"
#include "far/far_records.h"
#include "far/peer_calls.h"

#include "util/asio_frames.h"

namespace corvella::far {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto call_limit = std::chrono::milliseconds(9s);
// With a 2 s pause after each failed try, 1,200 tries spread over at least 40 minutes before the
// stop is given up.
constexpr int stop_tries = 1200;
constexpr int stop_refusals = 3;
constexpr auto stop_pause = 2s;
constexpr auto decide_pause = 1s;

// Suspends the coroutine on its own executor, so the thread is free for other work meanwhile.
asio::awaitable<void> pause(std::chrono::milliseconds ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, ms);
  co_await timer.async_wait(asio::use_awaitable);
}

// Nothing starts once the App is gone. The task is detached, so nobody hears how it ended and it
// has to deal with its own failures.
void spawn(const Far& far, asio::awaitable<void> task) {
  auto handle = far.app.lock();
  if (!handle) return;
  asio::co_spawn(handle->runtime.io(), std::move(task), asio::detached);
}

asio::awaitable<void> forward_stop_task(std::shared_ptr<Far> far, std::string peer, json::value body) {
  int refusals = 0;
  for (int tries = 0; tries < stop_tries; ++tries) {
    auto calling = call_far_peer(call_limit, far, peer, "stop", body);
    auto got = co_await std::move(calling);
    if (got) co_return;
    // The count is compared before it goes up: the first three refusals see 0, 1 and 2 and go on,
    // the fourth sees 3 and ends the task. Other failures leave the count as it is.
    if (got.error().kind == PeerFailure::Kind::refusal && refusals++ == stop_refusals) co_return;
    co_await pause(stop_pause);
  }
}

asio::awaitable<void> forward_drop_task(std::shared_ptr<Far> far, std::string peer, json::value body) {
  auto calling = call_far_peer(call_limit, std::move(far), std::move(peer), "drop", std::move(body));
  (void)co_await std::move(calling);
}

asio::awaitable<void> forward_decide_task(std::shared_ptr<Far> far, std::string card, ForwardedCard to,
                                          json::value body) {
  for (;;) {
    {
      // Looked up again before each try, so the task ends once the card has left the table. The
      // lock is released before the call, as a mutex must not stay held while a coroutine is
      // suspended.
      std::lock_guard hold(far->work->forwarded_cards_lock);
      if (!far->work->forwarded_cards.contains(card)) co_return;
    }
    auto calling = call_far_peer(call_limit, far, to.peer, "decide", body);
    auto got = co_await std::move(calling);
    if (got) co_return;
    if (got.error().kind == PeerFailure::Kind::refusal) {
      engines::send(to.relay, json::object{{"pane", to.pane},
                                           {"news", json::object{{"change", json::object{{"id", card}, {"why", got.error().text}}}}}});
      co_return;
    }
    co_await pause(decide_pause);
  }
}

}  // namespace

bool far_run_of_pane(Far& far, std::string_view pane) {
  StopRef cancel;
  {
    std::lock_guard hold(far.work->away_answers_lock);
    auto it = far.work->away_answers.find(pane);
    if (it == far.work->away_answers.end()) return false;
    // Copied out so that the signal is given after the lock is released. The result is true even
    // when the entry holds no cancel.
    cancel = it->second.cancel;
  }
  if (cancel) cancel->signal();
  return true;
}

void forward_drop_pane(Far& far, std::string_view pane) {
  far_run_of_pane(far, pane);
  std::optional<std::string> peer;
  {
    std::lock_guard hold(far.work->away_panes_lock);
    if (auto it = far.work->away_panes.find(pane); it != far.work->away_panes.end()) {
      peer = std::move(it->second);
      // Erased in the same hold as the read, so closing the pane again finds no computer and sends
      // nothing.
      far.work->away_panes.erase(it);
    }
  }
  if (!peer) return;
  auto handle = far.app.lock();
  auto shared = handle ? handle->state<Far>() : nullptr;
  if (!shared) return;
  spawn(far, forward_drop_task(shared, std::move(*peer), json::object{{"pane", pane}}));
}

void start_stop_forwarding(const std::shared_ptr<Far>& far, std::string peer, std::string run) {
  spawn(*far, forward_stop_task(far, std::move(peer), json::object{{"run", std::move(run)}}));
}

bool forward_decide(const std::shared_ptr<Far>& far, std::string_view card, std::string_view answer) {
  std::optional<ForwardedCard> to;
  {
    std::lock_guard hold(far->work->forwarded_cards_lock);
    // Copied, not taken out: forward_decide_task gives up as soon as the card is missing from this
    // table.
    if (auto it = far->work->forwarded_cards.find(card); it != far->work->forwarded_cards.end()) to = it->second;
  }
  if (!to) return false;
  // Built before `to` is moved into the task, since it reads the run and the hash from it.
  json::object body{{"run", to->run}, {"id", card}, {"answer", answer}, {"hash", to->hash}};
  spawn(*far, forward_decide_task(far, std::string(card), std::move(*to), std::move(body)));
  return true;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> voice_steer(Context& ctx) {
  auto far = ctx.state<Far>();
  const std::string& pane = ctx.text("pane");
  const std::string& text = ctx.text("text");
  std::optional<AwayAnswer> away;
  {
    std::lock_guard hold(far->work->away_answers_lock);
    if (auto it = far->work->away_answers.find(pane); it != far->work->away_answers.end()) away = it->second;
  }
  if (away) {
    auto calling = call_far_peer(call_limit, far, away->peer, "steer", json::object{{"run", away->run}, {"text", text}});
    auto got = co_await std::move(calling);
    // A failed call gives false, just like an answer whose "into" is missing or not true.
    co_return json::value(got && bool_member(*got, "into") == std::optional<bool>(true));
  }
  auto app = far_app(*far);
  if (!app) co_return json::value(false);
  // A refusal of the agent's is told apart from nothing to steer: both leave the words for the next message.
  auto steering = engines::steer_into_turn(app, pane, text);
  auto steered = co_await std::move(steering);
  if (!steered.refused.empty()) co_return json::value(json::object{{"refused", steered.refused}});
  co_return json::value(steered.into);
}

}  // namespace corvella::far
