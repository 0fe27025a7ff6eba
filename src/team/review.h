#pragma once
// The action reviewer, which decides an agent's change in an "auto" chat on a ready Claude Code process.
// The words that mark a key, a password or a payment, and the cut of a long text for a model's prompt,
// which it shares with team mode's own reviews, are in tools/sensitive.h.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "tools/sensitive.h"
#include "tools/tool_state.h"
#include "util/result.h"


namespace corvella {
struct App;
}

namespace corvella::team {

inline constexpr std::chrono::milliseconds review_wait{10'000};

// One review: the request (built by the agent tools, sent as it is) to a reviewer process of its own,
// and the model's answer as written. Fails with "Corvella is closing" once the application is gone,
// the sign-in's or the start's text, the send's text, or "late" when no answer came within 10 seconds
// of the send. The process is stopped in every outcome.
asio::awaitable<Result<std::string>> review_action(std::weak_ptr<App> app, std::string request);

// The agent tools' reviewer hook: each call runs one review_action as a task of its own.
hub::Reviewer reviewer_hook(const std::weak_ptr<App>& app);


}  // namespace corvella::team
