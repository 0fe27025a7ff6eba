#pragma once
// Reading a planner's (or a reviewer's) answer into a job's tasks, and the order in which tasks can be
// done. Pure: no file, process or lock.
//
// The answer is free text meant to hold one JSON object {"tasks": [...]}: the object is taken from the
// first "{" to the last "}", so prose and code fences around it do not matter. Each entry is an object
// (or an array of the same seven fields in order) with optional id, title, brief, files, depends_on, tier
// and check. At most ten entries are read.
#include <string>
#include <string_view>
#include <vector>

#include "team/jobs.h"
#include "util/result.h"

namespace corvella::team {

inline constexpr std::size_t most_planned_tasks = 10;

// The tasks, all "waiting", in the order of the entries; or the first failure as a sentence for the
// user. `command_names` are the folder's switched-on commands: a task's check must be one of them.
Result<std::vector<TeamTask>> read_team_plan(std::string_view answer, const std::vector<std::string>& command_names);

// A text made safe for branch and folder names: lower case, every character but a-z and 0-9 a "-",
// "-" trimmed from both ends, then at most 24 characters. May be empty.
std::string team_id_slug(std::string_view text);

// Every task's id once, wave by wave: each wave the tasks, in list order, whose dependencies are all in
// earlier waves.
Result<std::vector<std::string>> order_team_tasks(const std::vector<TeamTask>& tasks);

}  // namespace corvella::team
