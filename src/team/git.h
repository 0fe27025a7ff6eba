#pragma once
// How team mode runs git, and the work copy of each task: a linked worktree on the task's own branch in
// the copies folder beside the job's folder, built on the branches of the tasks it depends on.
//
// Every run is the git on PATH with a fixed committer, in its own process group, with none of our own
// repository variables and no hook of the repository: a worker edits the files of its copy, and the
// hooks it could write there must not run when team mode commits or merges.
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "team/context.h"
#include "util/result.h"

namespace corvella::team {

inline constexpr const char* no_team_git_text = "Git is not installed, so Team mode cannot run";
inline constexpr const char* team_git_email = "team@corvella.invalid";

// git -C <folder> with the fixed identity and options, then `args`. Its standard output, trimmed; on a
// failure git's standard error, trimmed (its output when the error output is empty). Dropping the
// awaiting coroutine ends git with its group. Output past `most` bytes is never read: git is ended
// there, and the first `most` bytes are the answer.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the runtime outlives every task
asio::awaitable<Result<std::string>> team_git(asio::io_context& io, std::filesystem::path folder,
                                              std::vector<std::string> args,
                                              std::size_t most = std::numeric_limits<std::size_t>::max());

// "team-<short>-<task>" in the job's copies folder, on the task's branch from the job's base commit,
// then each dependency's branch merged in, in order; the first that does not merge is aborted and ends
// it. Registers the copy with the job and in the run's picked folders as soon as it exists, and sets the
// task's `worktree` only once every dependency is merged.
asio::awaitable<Result<std::pair<std::filesystem::path, std::string>>> make_task_copy(TeamContext ctx,
                                                                                      std::string task_id);

// Takes a task's copy away (refused while it holds uncommitted work). The branch stays.
asio::awaitable<Result<>> remove_task_copy(TeamContext ctx, std::filesystem::path folder,
                                           std::filesystem::path copy);

}  // namespace corvella::team
