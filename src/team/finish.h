#pragma once
// Finishing a team job that has run ("ready") or was stopped ("stopped"): "merge" merges the done tasks'
// branches into the folder's branch, one merge commit each in dependency order; any other word leaves
// them. Then every task copy is taken away, the merged branches are deleted and the job is "done".
// Nothing is ever pushed.
#include <filesystem>
#include <string>

#include <boost/asio.hpp>

#include "core/commands.h"
#include "team/context.h"
#include "util/result.h"

namespace corvella::team {

inline constexpr const char* own_merge_text =
    "your folder has a merge of your own that is not finished. Finish or undo that one first";
inline constexpr const char* uncommitted_folder_text =
    "Your folder has changes that are not committed. Commit or put them away, then merge.";
inline constexpr const char* not_finished_text = "The team is not finished yet";
inline constexpr const char* being_finished_text = "This team job is already being finished";

// One task branch merged into what the folder has checked out, with its own merge commit. A merge
// that stops half way is undone, but only when it is this very merge: a merge of the user's own that
// is under way is refused before anything is tried, and never aborted.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the runtime outlives every task
asio::awaitable<Result<>> merge_task_branch(asio::io_context& io, std::filesystem::path folder, std::string branch,
                                            std::string message);

asio::awaitable<Result<>> finish_team_job(TeamContext ctx, std::string how);

// The command.
asio::awaitable<Result<json::value>> team_finish(Context& ctx);

}  // namespace corvella::team
