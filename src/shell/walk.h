#pragma once
// The walk through a chat's folder for the "@" list, and its `mention` command. The walk goes level by
// level, each folder's entries in a fixed order, and keeps dependency and build folders, .git in any
// letter case, links and secret files out of every answer, as the agents' walk (tools/search.h) does.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands.h"

namespace corvella {

// Entries looked at in one walk, in all its folders together; the next one ends it.
inline constexpr std::size_t walk_entry_limit = 20'000;

// Gets each file's full path and its path relative to the base ("/" between names); answers whether
// the walk goes on.
using WalkStep = std::function<bool(const std::filesystem::path& full, const std::string& relative)>;

// Breadth first from `start`: a folder's entries by their lower-case names, then its subfolders in the
// order met. Links are never followed or offered, so a cycle of links cannot keep it going. Folders and
// entries that cannot be read are passed over in silence. Blocks: run it where blocking is allowed.
void walk_folder(const std::filesystem::path& start, const std::filesystem::path& base, const WalkStep& step);

// The files of `folder` whose relative paths hold every word of `typed` (in any letter case), best
// first, at most 60. Blocks.
std::vector<std::string> mention_paths(const std::filesystem::path& folder, std::string_view typed);

// `mention` {folder, typed}: the "@" list's answer for a folder the user picked, or why not.
asio::awaitable<Result<json::value>> mention(Context& ctx);

}  // namespace corvella
