#pragma once
// Claude Code processes started ahead of time for two small jobs on the small model: one in the router
// slot for Auto's next message, and a pool of two for the action reviewer. Each serves one request and
// is stopped after it; a new one is made ready behind it. Also the collector that gathers such a
// request's answer and books its usage on a key.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/engine_state.h"
#include "engines/claude_process.h"

namespace corvella {
struct App;
}

namespace corvella::engines {

struct AgentConnection;
struct AgentSession;

extern const char* const router_system_prompt;
extern const char* const reviewer_system_prompt;

// How long a reviewer process may wait in the pool before the next refill replaces it.
inline constexpr std::chrono::seconds reviewer_shelf_life{900};
inline constexpr std::size_t reviewer_pool_size = 2;

// Makes sure the router slot holds a process that fits the current sign-in, starting one while the
// slot is locked (so a routing that wants it waits for it). Silent: a failure leaves the slot empty.
// Blocks while a program starts: call it on the pool for blocking work.
void warm_router(App& app);

// Stops the pool's processes that ended, no longer fit the sign-in or are too old, then starts new
// ones until the pool holds two. Silent, and blocking like warm_router.
void warm_reviewers(App& app);

// warm_reviewers on the pool for blocking work, not waited for.
void warm_reviewers_soon(const std::shared_ptr<App>& app);

// Sleeps `after`, then warm_router on the pool for blocking work: the start-up task (no pause) and the
// re-warming task after each routing (half a second).
asio::awaitable<void> warm_router_later(std::shared_ptr<App> app, std::chrono::milliseconds after);

// The router process, taken out of its slot; nothing when the slot is empty.
ClaudeRef take_router(EngineState& engines);

// The first pool process that has not ended and fits the sign-in, taken out of the pool.
ClaudeRef take_reviewer(EngineState& engines, const std::optional<SignIn>& sign_in);

// What one request's answer gathers: its text, and the store to book its usage in when the process runs
// on the user's key (nothing on the plan, which books nothing).
struct AnswerCollector {
  std::mutex lock;
  std::string text;
  StoreHandle booking;

  std::string text_so_far();
};

// The news callback that feeds the collector.
NewsFn collector_news(std::shared_ptr<AnswerCollector> collector);

// Sends one message to the process and waits at most `limit` from the send for the answer's end; the
// process is stopped in every outcome. Nothing: the limit passed.
asio::awaitable<std::optional<Result<>>> ask_once(ClaudeRef process, std::string text, NewsFn news,
                                                  std::chrono::milliseconds limit);

// Holds a resumed Codex turn's connection and thread for 0.7 seconds, then lets both go.
asio::awaitable<void> release_resumed_codex_later(std::shared_ptr<AgentConnection> connection,
                                                  std::shared_ptr<AgentSession> thread);

}  // namespace corvella::engines
