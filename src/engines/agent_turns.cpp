// The turns of the agent sessions: sent, read to their end once, and stopped with the program told.
#include "core/app_state.h"
#include "core/prices.h"
#include "core/usage_news.h"
#include "engines/agents.h"
#include "engines/claude_news.h"
#include "projects/projects.h"
#include "tools/pictures.h"

namespace corvella::engines {

namespace {

// Every kind but "gemini" takes the Codex requests, a kind added later included.
bool is_codex(std::string_view kind) { return kind != "gemini"; }

}  // namespace

// Ends the open turn at most once. Stop, answer and failure may all call this; the first to take
// the turn out under turn_lock goes on, and the others find none and return. The news callback and
// the waiter run after the lock is released.
void resolve_turn_waiter(AgentSession& s, std::optional<std::string> outcome) {
  std::optional<AgentSession::Turn> turn;
  {
    std::lock_guard hold(s.turn_lock);
    if (!s.turn) return;
    turn = std::move(s.turn);
    // A moved-from optional still holds a value, so without the reset the session would seem to
    // have an open turn.
    s.turn.reset();
  }
  // The use goes out before the waiter is set, so it reaches the news ahead of the turn's outcome.
  // A turn with no tokens sends no item.
  if (turn->usage.in + turn->usage.out > 0 && turn->news) {
    TurnUsage usage = turn->usage;
    usage.usd = model_cost_usd(turn->model, usage);
    turn->news(usage_news(usage));
  }
  turn->waiter->set(outcome ? Result<>(fail(*outcome)) : Result<>());
}

// Ends the turn on our side first and tells the program afterwards, so the caller does not wait
// for the program to react.
void finish_rpc_turn(AgentSession& s, std::optional<std::string> outcome) {
  std::string turn_id;
  bool waiting = false;
  {
    std::lock_guard hold(s.turn_lock);
    waiting = s.turn.has_value();
    if (waiting) {
      turn_id = s.turn_id;
      // What the program still reports for this turn is booked without reaching the page.
      s.late_turn_id = turn_id;
    }
  }
  if (!waiting) return;
  resolve_turn_waiter(s, std::move(outcome));
  if (!s.connection) return;
  if (is_codex(s.kind)) {
    if (turn_id.empty()) return;  // told once the id comes (agent_turn)
    // The lingering entry holds a shared reference, put in place before the interrupt goes out, so
    // the session stays alive for what is still reported.
    if (auto self = session_of(*s.connection, s.id)) {
      std::lock_guard hold(s.connection->sessions_lock);
      s.connection->lingering.insert_or_assign(s.id, std::move(self));
    }
    rpc_send(*s.connection, "turn/interrupt", json::object{{"threadId", s.id}, {"turnId", turn_id}});
  } else {
    rpc_notify(*s.connection, "session/cancel", json::value(json::object{{"sessionId", s.id}}));
  }
}

namespace {

// An empty result makes agent_turn leave "effort" out of the request. Both "max" and "ultra"
// become "xhigh"; other levels pass unchanged.
std::string codex_effort(const std::optional<std::string>& level) {
  if (!level) return {};
  if (*level == "max" || *level == "ultra") return "xhigh";
  return *level;
}

// Sends the prompt and ends the turn from its answer, which also carries the token counts. It runs
// detached, so it holds its own session reference and a copy of the model for pricing.
asio::awaitable<void> prompt_and_end(SessionRef s, json::value params, std::string model) {
  auto asking = rpc_request(s->connection, "session/prompt", std::move(params));
  auto answer = co_await std::move(asking);
  TurnUsage usage;
  if (answer) {
    const json::value* meta = member(*answer, "_meta");
    const json::value* quota = meta ? member(*meta, "quota") : nullptr;
    const json::value* tokens = quota ? member(*quota, "token_count") : nullptr;
    if (tokens) {
      usage.in = count_of(member(*tokens, "input_tokens"));
      usage.out = count_of(member(*tokens, "output_tokens"));
    }
  }
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a type, not a coroutine
  std::function<void(const TurnUsage&)> late;
  {
    std::lock_guard hold(s->turn_lock);
    // An open turn collects the tokens and resolve_turn_waiter prices them. With no turn left, as
    // after a stop, they go to late_booking instead, copied under the lock and called outside it.
    if (s->turn) {
      s->turn->usage.in += usage.in;
      s->turn->usage.out += usage.out;
    } else {
      late = s->late_booking;
    }
  }
  if (late && usage.in + usage.out > 0) {
    usage.usd = model_cost_usd(model, usage);
    late(usage);
  }
  report_new_brain_pictures(*s);
  if (!answer) {
    resolve_turn_waiter(*s, answer.error());
    co_return;
  }
  // A missing reason counts as a normal end, and so does a reason other than the two tested here.
  auto reason = text_member(*answer, "stopReason").value_or("end_turn");
  if (reason == "cancelled") resolve_turn_waiter(*s, stopped_text);
  else if (reason == "refusal") resolve_turn_waiter(*s, "Gemini refused to answer this.");
  else resolve_turn_waiter(*s, std::nullopt);
}

}  // namespace

// Installs the turn, sends it in the way of the session's kind, then waits on the waiter that
// resolve_turn_waiter sets. For Codex a good answer to "turn/start" brings just the turn's id and
// does not end the turn.
asio::awaitable<Result<>> agent_turn(SessionRef s, AgentTurn t) {
  auto waiter = make_one_shot<Result<>>();
  OneShotRef<Result<>> replaced;
  {
    std::lock_guard hold(s->turn_lock);
    // A turn still open is pushed out; its waiter is failed below, or its caller would go on
    // waiting.
    if (s->turn) replaced = s->turn->waiter;
    s->turn = AgentSession::Turn{std::move(t.news), waiter, {}, t.pick.model, t.left};
    // Both ids start empty, which the code below reads as not known yet.
    s->turn_id.clear();
    s->late_turn_id.clear();
    // Gives this turn its own thinking row: read_update names it from this count, so going from 3
    // to 4 starts "think-4".
    ++s->thoughts;
    s->late_booking = std::move(t.late_booking);
  }
  if (replaced) replaced->set(fail(tool_closed_text));
  // A stop signalled before the turn was installed found nothing to end, so it is caught here
  // before anything is sent.
  if (t.stop && t.stop->signalled()) {
    resolve_turn_waiter(*s, stopped_text);
  } else if (s->connection->closed) {
    resolve_turn_waiter(*s, tool_closed_text);
  } else if (is_codex(s->kind)) {
    json::array input{json::object{{"type", "text"}, {"text", t.message.text}, {"text_elements", json::array{}}}};
    for (const auto& picture : t.message.pictures) input.push_back(json::object{{"type", "localImage"}, {"path", picture.path}});
    json::object params{{"threadId", s->id}, {"input", std::move(input)}, {"model", t.pick.model}};
    if (auto effort = codex_effort(t.pick.level); !effort.empty()) params["effort"] = effort;
    auto asking = rpc_request(s->connection, "turn/start", std::move(params));
    auto answer = co_await std::move(asking);
    if (!answer) {
      resolve_turn_waiter(*s, answer.error());
    } else if (const json::value* turn = member(*answer, "turn")) {
      std::string id(text_member(*turn, "id").value_or(""));
      bool ended_unsent = false;
      {
        std::lock_guard hold(s->turn_lock);
        // The turn may have ended or been replaced during the wait, and comparing waiters tells
        // whether the open one is still ours. An id already filled in is kept.
        if (s->turn && s->turn->waiter == waiter) {
          if (s->turn_id.empty()) s->turn_id = id;
        } else if (waiter->ready() && !id.empty() && s->late_turn_id.empty()) {
          // Ended (stopped) before its id was known: the program is told now.
          s->late_turn_id = id;
          ended_unsent = true;
        }
      }
      if (ended_unsent) {
        {
          std::lock_guard hold(s->connection->sessions_lock);
          s->connection->lingering.insert_or_assign(s->id, s);
        }
        rpc_send(*s->connection, "turn/interrupt", json::object{{"threadId", s->id}, {"turnId", id}});
      }
    }
  } else {
    // When the change fails, the prompt is still sent and s->model keeps its old value, so the
    // next turn asks again.
    if (!t.pick.model.empty() && t.pick.model != s->model) {
      auto setting = rpc_request(s->connection, "session/set_model", json::object{{"sessionId", s->id}, {"modelId", t.pick.model}});
      auto set = co_await std::move(setting);
      if (set) s->model = t.pick.model;
    }
    json::array prompt;
    // The Google agent takes no instructions with a new session: they come first in its first prompt.
    bool briefing = !s->briefed && !s->instructions.empty();
    if (briefing) prompt.push_back(json::object{{"type", "text"}, {"text", s->instructions}});
    prompt.push_back(json::object{{"type", "text"}, {"text", t.message.text}});
    for (const auto& picture : t.message.pictures) {
      auto data = picture_base64(picture.path);
      if (!data) {
        // An unreadable picture ends the whole turn with its error; the check after the loop then
        // keeps the prompt from being sent.
        resolve_turn_waiter(*s, data.error());
        break;
      }
      prompt.push_back(json::object{{"type", "image"}, {"mimeType", picture.type}, {"data", std::move(*data)}});
    }
    // Also catches a stop that came while the model was being set. The briefing is marked done
    // just when the prompt goes out, so a turn that ends earlier leaves the instructions for the
    // next one.
    if (!waiter->ready()) {
      if (briefing) s->briefed = true;
      auto ex = co_await asio::this_coro::executor;
      // Spawned apart so that a stop can release this coroutine at once while the other stays to
      // read the token counts.
      asio::co_spawn(ex, prompt_and_end(s, json::object{{"sessionId", s->id}, {"prompt", std::move(prompt)}}, t.pick.model),
                     asio::detached);
    }
  }
  auto waiting = OneShot<Result<>>::wait(waiter);
  auto outcome = co_await std::move(waiting);
  if (!outcome) co_return fail(tool_closed_text);
  co_return *outcome;
}

namespace {

AgentTurn turn_of(App& app, TurnRequest& turn, AgentSession& s) {
  TurnMessage message = unseen_message(turn.messages, s.seen);
  // Measured against what this session was told: a session that started after the last notice was
  // given the notes in its instructions.
  message.text = projects::changed_notes_prompt(s.notes, turn.pane, std::move(message.text));
  AgentTurn t{turn.pick, std::move(message), turn.news, std::nullopt, {}};
  if (turn.sign_in) t.left = turn.sign_in->left;
  std::string way = turn.sign_in ? std::string(paid_on_key) : std::string("plan");
  // Captures the store and the payment details rather than the session, so late use is booked
  // under the way and pick of the turn that spent it.
  t.late_booking = [store = app.store, way, pick = turn.pick](const TurnUsage& usage) {
    if (store) book_usage_item(*store, way, pick, usage_news(usage));
  };
  return t;
}

// A stop ends the session's turn at once, for as long as this lives.
class StopEndsTurn {
 public:
  StopEndsTurn(StopRef stop, const SessionRef& s) : stop_(std::move(stop)) {
    // A weak reference, so the registered callback does not keep the session alive.
    std::weak_ptr<AgentSession> weak = s;
    id_ = stop_->on_stop([weak] {
      if (auto session = weak.lock()) finish_rpc_turn(*session, stopped_text);
    });
  }
  // Without this, a later stop on the same signal could end a following turn of the session.
  ~StopEndsTurn() { stop_->forget(id_); }
  StopEndsTurn(const StopEndsTurn&) = delete;
  StopEndsTurn& operator=(const StopEndsTurn&) = delete;

 private:
  StopRef stop_;
  std::uint64_t id_ = 0;
};

}  // namespace

asio::awaitable<Result<>> agent_engine_turn(std::shared_ptr<App> app, TurnRequest turn, StopRef stop) {
  auto starting = start_agent_session(app, turn.pane, turn.pick.kind, turn.folder, turn.sign_in);
  auto session = co_await std::move(starting);
  if (!session) co_return fail(session.error());
  SessionRef s = *session;
  // Starting a session can take a while, so a stop during it is honoured before the turn is built.
  if (stop->signalled()) co_return fail(stopped_text);
  std::size_t n = turn.messages.size();
  AgentTurn t = turn_of(*app, turn, *s);
  t.stop = stop;
  StopEndsTurn listening(stop, s);
  auto running = agent_turn(s, std::move(t));
  auto outcome = co_await std::move(running);
  // Counts the messages sent plus the answer just written. After 3 messages seen is 4, and a next
  // request of 5 sends just index 4, the new question. A failed turn leaves seen as it was, so its
  // messages are sent again.
  if (outcome) s->seen = n + 1;
  co_return outcome;
}

}  // namespace corvella::engines
