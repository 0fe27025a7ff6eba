#pragma once
// Where a repository's copies live, making and taking away a worktree, and the list of chats' copies
// saved under the settings key "copies". The worktree operations block while git runs; team mode calls
// them on the pool for blocking work and keeps its copies out of the list.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "projects/copy.h"
#include "store/store.h"
#include "util/json.h"

namespace corvella::projects {

// "<name>-corvella" beside the repository's top level; a whole drive has no place beside it.
Result<std::filesystem::path> copies_folder(const std::filesystem::path& top);

// A new worktree at `path` on the new `branch` made at `start`; the copy's canonical path.
Result<std::filesystem::path> add_worktree(const std::filesystem::path& repo, const std::filesystem::path& path,
                                           std::string_view branch, std::string_view start);

// Takes the worktree away (a copy with uncommitted work, or with files that git ignores, is refused and
// the reason names them), or drops git's record of it when
// its folder is gone; the copies folder goes with its last copy. The branch stays.
Result<> remove_worktree(const std::filesystem::path& repo, const std::filesystem::path& path);

// The "copies" value read whole: every element an object with the five texts or an array of them in
// field order; one bad element makes the whole list unreadable.
Result<std::vector<Copy>> read_copy_list(const json::value& value);
json::value write_copy_list(const std::vector<Copy>& copies);
json::object copy_json(const Copy& copy);

// Every saved copy's path in list order; empty when nothing readable is saved.
std::vector<std::string> copy_paths(Store& store);
// The saved copy whose path is exactly `path`, or "Corvella does not know that copy".
Result<Copy> find_copy(Store& store, std::string_view path);

}  // namespace corvella::projects
