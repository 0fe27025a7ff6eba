#pragma once
// One task of a team run from its copy to its outcome: the worker answers in the task's own copy, what
// it changed is committed on the task's branch after each answer, and the task's check, when it has one,
// proves the work, with one more answer allowed to fix a failing check.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "team/context.h"
#include "util/result.h"
#include "util/stop.h"

namespace corvella::team {

inline constexpr std::size_t most_attached_files = 6;
inline constexpr std::size_t most_attached_bytes = 60000;

// The last n characters of the text, never splitting one, with white space trimmed from both ends.
std::string keep_tail(std::string_view text, std::size_t n);

// The worker's first prompt for a task.
std::string worker_prompt(const TeamTask& task);

// The files the worker is given with its prompt: of the first six listed, those that the agents' file
// rules let it read inside the copy and that are plain text of at most 60,000 bytes, as {name, text}.
std::vector<std::pair<std::string, std::string>> worker_files(const std::filesystem::path& copy,
                                                              const std::vector<std::string>& files);

// Succeeds, or fails with a text that is exactly "Stopped" when the task was stopped. What was made and
// committed stays whatever the outcome.
asio::awaitable<Result<>> run_team_task(TeamContext ctx, std::string task_id, StopRef stop);

}  // namespace corvella::team
