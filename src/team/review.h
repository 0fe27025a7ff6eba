#pragma once
// The action reviewer, which decides an agent's change in an "auto" chat on a ready Claude Code process,
// and what it shares with team mode's own reviews: the words that mark a key, a password or a payment,
// and the cut of a long text for a model's prompt.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "hub/tool_state.h"
#include "util/result.h"

namespace re2 {
class RE2;
}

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

// Matches, anywhere and without regard to ASCII case, the words and forms of keys, passwords, tokens,
// credentials, key blocks and payments. Compiled at the first call, shared after.
const re2::RE2& sensitive_words();
bool has_sensitive_words(std::string_view text);

// The text without white space at its ends; when that is longer than `n` characters (code points), its
// first `n` followed by `mark`. A character is never split. The reviewer's prompt and the Work panel's
// rows cut their texts with this.
std::string cut_chars(std::string_view text, std::size_t n, std::string_view mark);

// cut_chars with a line feed and "(cut)" as the mark, for a model's prompt.
std::string cut_text(std::string_view text, std::size_t n);

}  // namespace corvella::team
