#pragma once
// What the agents' transcripts yield: one row per use of tokens, the weekly-limit marks that Codex
// writes, and for every transcript file how far it has been read and what it held so far.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvella::burn {

// One use of tokens. `key` (below 2^53) names the use across files, so a message logged twice counts once.
struct UseRow {
  std::uint64_t key = 0;
  std::int64_t t = 0;  // seconds since 1970 UTC
  std::uint64_t fresh = 0, out = 0, again = 0;
  bool operator==(const UseRow&) const = default;
};

// One look at a plan's weekly limit: when, how many percent were used, and when the window resets.
struct LimitSample {
  std::int64_t t = 0;
  double used = 0;
  std::int64_t resets = 0;
  bool operator==(const LimitSample&) const = default;
};

// What is known of one transcript file. `to` is the byte offset just behind the last complete line read;
// `total` is Codex's last cumulative token count in the file.
struct Seen {
  std::uint64_t to = 0, total = 0;
  std::vector<UseRow> rows;
  std::vector<LimitSample> marks;
  bool operator==(const Seen&) const = default;
};

// Path text (UTF-8, ill-formed parts as U+FFFD) -> Seen, for the files of all three agents.
using SeenMap = std::map<std::string, Seen, std::less<>>;

// Kept in the application record for the whole run: the map is loaded from burn.json by the first scan
// and stays here. Holding `lock` is what keeps two scans from running at once; the scan takes the data
// store's lock inside it for burn.json's read and write, and nothing takes `lock` while holding the
// store's.
struct SeenCache {
  std::mutex lock;
  std::optional<SeenMap> map;
};

// Seconds of the two spans the scan works with.
inline constexpr std::int64_t week_seconds = 604'800;
inline constexpr std::int64_t eight_days_seconds = 691'200;

}  // namespace corvella::burn
