#include "schedule/due.h"

#include <algorithm>
#include <ctime>
#include <set>

namespace corvella::schedule {

namespace {

constexpr std::int64_t day_seconds = 86400;

bool two_digits(std::string_view s, int& out) {
  if (s.size() != 2 || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return false;
  out = (s[0] - '0') * 10 + (s[1] - '0');
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Day civil_from_days(std::int64_t z) {
  z += 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {static_cast<int>(yoe + era * 400 + (m <= 2)), m, d};
}

// Monday 0 to Sunday 6; 1970-01-01 was a Thursday.
int weekday_of(std::int64_t days) { return static_cast<int>(((days + 3) % 7 + 7) % 7); }

// The UTC offset in force at `t`, in seconds; nothing beyond the C library's range.
std::optional<std::int64_t> offset_at(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return std::nullopt;
  return static_cast<std::int64_t>(tm.tm_gmtoff);
}

// The local day of `t`, as days since 1970-01-01.
std::optional<std::int64_t> local_day(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return std::nullopt;
  return days_from_civil(static_cast<std::int64_t>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The instants that show the local wall-clock reading `wall` (seconds since 1970-01-01 00:00 local):
// none in a gap, two in a repeated hour, the earlier first. An offset that holds at the instant it
// gives is a solution; the offsets in force a day either side cover any change near that reading.
std::vector<std::int64_t> instants_of(std::int64_t wall) {
  std::set<std::int64_t> offsets;
  for (std::int64_t probe : {wall - day_seconds, wall, wall + day_seconds})
    if (auto o = offset_at(probe)) offsets.insert(*o);
  std::set<std::int64_t> found;
  for (std::int64_t o : offsets) {
    std::int64_t t = wall - o;
    if (auto at = offset_at(t); at && *at == o) found.insert(t);
  }
  return {found.begin(), found.end()};
}

std::optional<std::int64_t> instant_of(std::int64_t wall) {
  auto found = instants_of(wall);
  if (found.empty()) found = instants_of(wall + 3600);  // skipped: the run moves an hour on
  if (found.empty()) return std::nullopt;
  return found.front();
}

// The offset that holds from two days before the local day that starts at `day_start` until three
// days after, when it holds throughout: then each reading of that day names exactly one instant. Zones
// change their offset months apart, so this spares the careful search on all but a few days a year.
std::optional<std::int64_t> steady_offset(std::int64_t day_start) {
  auto before = offset_at(day_start - 2 * day_seconds);
  auto middle = offset_at(day_start);
  auto after = offset_at(day_start + 3 * day_seconds);
  if (!before || before != middle || before != after) return std::nullopt;
  return before;
}

// The minutes of the day at which the rule runs on `days` (days since 1970-01-01).
void minutes_of_day(const When& when, int first, std::int64_t days, std::vector<int>& out) {
  out.clear();
  const std::string& kind = when.kind;
  if (kind == "once") {
    auto date = when.date ? parse_date(*when.date) : std::nullopt;
    if (date && *date == civil_from_days(days)) out.push_back(first);
  } else if (kind == "daily") {
    out.push_back(first);
  } else if (kind == "hours") {
    // 64-bit: a synced `every` may be any 32-bit number, and times 60 it would wrap.
    std::int64_t step = when.every ? std::max<std::int64_t>(*when.every, 1) * 60 : 60;
    for (std::int64_t m = first; m < 1440; m += step) out.push_back(static_cast<int>(m));
  } else if (kind == "weekly") {
    if (when.day && *when.day == static_cast<std::uint32_t>(weekday_of(days))) out.push_back(first);
  } else if (kind == "weekdays") {
    if (weekday_of(days) < 5) out.push_back(first);
  }
}

}  // namespace

std::optional<std::pair<int, int>> parse_time_of_day(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  int hour = 0, minute = 0;
  if (!two_digits(text.substr(0, 2), hour) || !two_digits(text.substr(3, 2), minute)) return std::nullopt;
  if (hour > 23 || minute > 59) return std::nullopt;
  return std::pair{hour, minute};
}

std::optional<Day> parse_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int y_hi = 0, y_lo = 0, m = 0, d = 0;
  if (!two_digits(text.substr(0, 2), y_hi) || !two_digits(text.substr(2, 2), y_lo) ||
      !two_digits(text.substr(5, 2), m) || !two_digits(text.substr(8, 2), d))
    return std::nullopt;
  int y = y_hi * 100 + y_lo;
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  if (civil_from_days(days_from_civil(y, m, d)) != Day{y, m, d}) return std::nullopt;  // 2025-02-30
  return Day{y, m, d};
}

std::vector<std::int64_t> due_runs(const When& when, std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  auto time = parse_time_of_day(when.time);
  if (!time || from >= to) return out;
  auto first_day = local_day(from), last_day = local_day(to);
  if (!first_day || !last_day) return out;
  int first = time->first * 60 + time->second;
  std::vector<int> minutes;
  for (std::int64_t days = *first_day - 1; days <= *last_day + 1; ++days) {
    minutes_of_day(when, first, days, minutes);
    std::optional<std::int64_t> steady;  // looked up for the first reading of the day that needs it
    bool looked = false;
    for (int m : minutes) {
      std::int64_t wall = days * day_seconds + std::int64_t{m} * 60;
      // No zone is a day or more off UTC, so a reading this far out cannot fall inside the window.
      if (wall > to + day_seconds || wall < from - day_seconds - 3600) continue;
      if (!looked) {
        steady = steady_offset(days * day_seconds);
        looked = true;
      }
      auto t = steady ? std::optional(wall - *steady) : instant_of(wall);
      if (t && from < *t && *t <= to) out.push_back(*t);
    }
  }
  std::ranges::sort(out);
  auto repeats = std::ranges::unique(out);
  out.erase(repeats.begin(), repeats.end());
  return out;
}

}  // namespace corvella::schedule
