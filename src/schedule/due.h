#pragma once
// When a repeat rule is due, in the computer's local time (the C library's zone rules, so TZ counts).
// Pure calculations: no file, no state.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "schedule/records.h"

namespace corvella::schedule {

// (hour, minute) of an exact "HH:MM" with hours up to 23 and minutes up to 59; nothing otherwise.
std::optional<std::pair<int, int>> parse_time_of_day(std::string_view text);

// The instants t with from < t <= to at which `when` is due, ascending, without repeats. A wall-clock
// time that the clock skips runs an hour later; one that it repeats runs at its first occurrence.
std::vector<std::int64_t> due_runs(const When& when, std::int64_t from, std::int64_t to);

// A "once" rule's date, year-month-day, when it names a day of the calendar.
struct Day {
  int year;
  int month;
  int day;
  bool operator==(const Day&) const = default;
};
std::optional<Day> parse_date(std::string_view text);

}  // namespace corvella::schedule
