/*
 * Finds the Codex session that is answering in a pane and sends it more text for the running turn.
 * The checks take one lock after another and release them all before the request is sent.
 */
#include "engines/steer.h"

#include "core/app_state.h"
#include "engines/agents.h"
#include "util/text.h"

namespace corvella::engines {

boost::asio::awaitable<Steered> steer_into_turn(std::shared_ptr<App> app, std::string pane,
                                                std::string text) {
  if (corvella::trim_white_space(text).empty()) co_return Steered{};
  EngineState& e = *app->engines;
  {
    std::lock_guard hold(e.turns_lock);
    if (!e.running_turns.contains(pane)) co_return Steered{};
  }
  SessionRef steered;
  std::string turn_id;
  for (const char* kind : {"codex-key", "codex"}) {
    SessionRef s;
    {
      std::lock_guard hold(e.sessions_lock);
      if (auto it = e.agent_sessions.find(std::pair{pane, std::string(kind)}); it != e.agent_sessions.end()) s = it->second;
    }
    // A session can have no connection, and then there is nowhere to send the words.
    if (!s || !s->connection) continue;
    // Only the session that answers now: an older one of the pane may still know a finished turn's id.
    std::lock_guard hold(s->turn_lock);
    if (s->turn && !s->turn_id.empty()) {
      steered = s;
      // Copied under the turn lock, since the turn may end while the request is on its way;
      // "expectedTurnId" then still names the turn that was meant.
      turn_id = s->turn_id;
      break;
    }
  }
  if (!steered) co_return Steered{};
  json::object params{{"threadId", steered->id},
                      {"expectedTurnId", turn_id},
                      {"input", json::array{json::object{{"type", "text"}, {"text", text}}}}};
  auto asking = rpc_request(steered->connection, "turn/steer", std::move(params));
  auto answer = co_await std::move(asking);
  // An empty error becomes "refused", so an empty `refused` without `into` means that no request
  // was sent.
  if (!answer)
    co_return Steered{.into = false, .refused = answer.error().empty() ? "refused" : answer.error()};
  co_return Steered{.into = true, .refused = {}};
}

boost::asio::awaitable<bool> steer_turn(std::shared_ptr<App> app, std::string pane, std::string text) {
  auto steering = steer_into_turn(std::move(app), std::move(pane), std::move(text));
  co_return (co_await std::move(steering)).into;
}

}  // namespace corvella::engines
