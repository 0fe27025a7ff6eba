#pragma once
// The "burn" command: one plan's tokens per hour over the last seven days, read from its agent's own
// transcripts, and the weekly resets found so far. Resets are not listed anywhere: they are found where
// the planned reset time of the weekly window jumps to a later window, and kept in the "resets" section
// for 90 days.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/burn_records.h"
#include "core/commands.h"
#include "util/json.h"

namespace corvella {
struct App;
}

namespace corvella::burn {

inline constexpr const char* no_such_plan = "No such plan";
inline constexpr const char* no_home =
    "The home folder is not known (HOME is not set to a full path), so the agents' transcripts cannot be found";
inline constexpr std::int64_t resets_kept_seconds = 7'776'000;  // 90 days

struct ResetRecord {
  std::int64_t at = 0;
  double used = 0;
  bool early = false;
  bool operator==(const ResetRecord&) const = default;
};

// The resets that the samples show, in the order found. The window that is current at the end is
// never one.
std::vector<ResetRecord> find_weekly_resets(std::vector<LimitSample> samples);

// The kept list of a plan with the new resets merged in: a new one within an hour of a kept one is the
// same reset; those at or before `now` - 90 days go; the rest sorted by `at`, stably.
json::array merge_resets(json::array kept, const std::vector<ResetRecord>& found, std::int64_t now);

// {now, hours, resets} for "claude", "codex" or "gemini"; the scan's results with the merged resets,
// which are written back to the "resets" section. Fails only when HOME does not name a folder.
Result<json::value> burn_report(App& app, std::string_view kind);

asio::awaitable<Result<json::value>> burn_command(Context& ctx);

}  // namespace corvella::burn
