#pragma once
// The scheduled prompt and its repeat rule, in the one JSON form they have on disk, from the page and to
// it: an object by field name or an array by field position. The readers test the kinds of values only;
// what a saved task may hold is schedule_save's business, and what an odd stored value means is the due
// check's.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace corvella::schedule {

struct When {
  std::string kind;  // "once", "daily", "hours", "weekly" or "weekdays"; anything else never runs
  std::string time;  // "HH:MM", local
  std::optional<std::string> date;  // year-month-day of a "once" task
  std::optional<std::uint32_t> every;  // hours between the runs of an "hours" task
  std::optional<std::uint32_t> day;    // weekday of a "weekly" task, 0 = Monday
};

struct Task {
  std::string id;
  std::string name;
  std::string prompt;
  json::value pick;  // the page's model choice, kept exactly as it came
  std::optional<std::string> folder;
  std::optional<std::string> project;
  When when;
  bool on = true;
  bool done = false;
  std::int64_t made = 0;  // Unix seconds; no due time at or before it is owed
  std::optional<std::int64_t> last;  // the latest due time a due check handled
  std::optional<std::int64_t> ran;   // when the task last ran, by itself or by hand
};

// Each gives the record or the JSON reader's first error, as in "missing field `name`" or
// "invalid length 3, expected struct Task with 12 elements".
Result<When> read_when(const json::value& v);
Result<Task> read_task(const json::value& v);
Result<std::vector<Task>> read_task_list(const json::value& v);

// Keys in declared order, absent optional values left out; a written record reads back equal.
json::object write_when(const When& when);
json::object task_json(const Task& task);
json::array task_list_json(const std::vector<Task>& tasks);
std::string write_task_text(const Task& task);

}  // namespace corvella::schedule
