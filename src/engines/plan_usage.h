#pragma once
// How much of each plan's usage windows is left, asked of the agent programs themselves (Claude Code's
// "get_usage", the Codex app-server's rate limits, the Google tool's usage listing), and the short
// history of the weekly limit kept in the "limits" section.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "util/json.h"
#include "util/result.h"

namespace corvella {
struct App;
class Context;
}  // namespace corvella

namespace corvella::engines {

// The percent left of a window from its used percent: rounded, held within 0 to 100; 100 when unknown.
std::int64_t left_of(std::optional<double> used);

// Seconds since 1970 as "YYYY-MM-DDTHH:MM:SS+00:00"; nothing outside the calendar's range.
std::optional<std::string> utc_time_text(std::int64_t seconds);
// An RFC 3339 date-time as seconds since 1970.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// The PlanUsage records from each program's answer.
json::object claude_usage(const json::value& ready, const json::value& usage);
json::object codex_usage(const json::value& limits);
// Fails, when no line gives a row, with what the user can do and the listing's first line as the detail.
Result<json::object> agy_usage(std::string_view output);

// What the user is told when Codex gives no rate limits, with Codex's words as the detail: a Codex not
// signed in with a ChatGPT account has none to give.
std::string codex_limits_failure(std::string_view said);

// Adds the usage's weekly sample to the "limits" section; false when the section stays as it was (no
// weekly row with a time, or the same numbers as the last sample).
bool add_weekly_sample(json::object& section, std::string_view kind, const json::object& usage, std::int64_t now);

// The PlanUsage of the kind ("claude", "codex" or "gemini").
asio::awaitable<Result<json::value>> read_rate_limits(std::shared_ptr<App> app, std::string kind);

// The `plan_usage` command {kind}: read_rate_limits, then the weekly history.
asio::awaitable<Result<json::value>> plan_usage(Context& ctx);

}  // namespace corvella::engines
