#pragma once
// Files from other computers: how two versions of one file are settled, where the losing or deleted
// version goes, and the notes of files kept twice.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/sync.h"
#include "util/result.h"

namespace corvella::sync {

// The most notes of files kept twice.
inline constexpr std::size_t kept_limit = 30;
// The versions a merged text remembers.
inline constexpr std::size_t merged_hist_length = 16;

// How two independent versions of a file of the area are settled: "lines" (united line by line),
// "newest" (the newer wins) or "both" (the older stays beside as a copy).
std::string_view merge_rule(std::string_view area, std::string_view rel);

// The copy's path: " (<device> copy)" before the file name's extension, in the same folder. The device
// name loses the characters no file name may hold on some system.
std::string copy_name(std::string_view rel, std::string_view device);

// The files a copy may have been made from: rel with copy_name's " (<device> copy)" and a free name's
// " <n>" taken out of its file name, for each place the device part may start (a device name may hold
// " (" itself), the longest device part first; none when the name is no copy's.
std::vector<std::string> copied_from(std::string_view rel);

// The file name with " <n>" before its extension.
std::string numbered_name(std::string_view name, unsigned n);

// Notes a copy at the front of the device list's `kept`, keeps the newest kept_limit and saves the
// list; `waits` marks a schedule from a computer that may not do work here. Never call it under
// index_lock.
void record_kept_copy(Sync& sync, std::string_view file, std::string_view copy, std::string_view who,
                      bool waits = false);

// Renames `from` to `wanted`, or to `numbered_name`'s " 2", " 3"... form of it when that name is
// taken: nothing there is ever replaced. Gives the path used, or the system's text of the failure.
Result<std::filesystem::path> move_to_free_name(const std::filesystem::path& from,
                                                const std::filesystem::path& wanted);

// Moves the file at `path` (rel in its area) aside as its copy_name for `device`, beside it and under a
// free name. Gives the copy's rel as used, or the system's text of the failure.
Result<std::string> move_aside_as_copy(const std::filesystem::path& path, std::string_view rel,
                                       std::string_view device);

// The folder of today's "Removed by sync" in the data folder.
std::filesystem::path removed_today(const Sync& sync);

// Puts a copy just moved aside from `path` (`copy_rel` in `area`, beside it) in the index as a change
// made here, so that this pass already tells the others of it rather than the next scan. Caller holds
// index_lock.
void index_moved_copy(Sync& sync, std::string_view area, std::string_view copy_rel,
                      const std::filesystem::path& path);

// Moves a file that another computer deleted into the data folder's "Removed by sync/<date>/<area>/<rel>"
// (a free name there). Nothing to move is no failure; a failure is the system's text.
Result<> move_to_removed(Sync& sync, const std::filesystem::path& file, std::string_view area,
                         std::string_view rel);

// Notes at the front of the device list's `kept` that what another computer deleted (`what`: a file's
// rel, or a chat's title) could not be kept in "Removed by sync", and why; the Devices page shows it.
// Saves the device list only with `save`, which is never done under index_lock.
void note_failed_removal(Sync& sync, std::string_view what, std::string_view why, bool save);

}  // namespace corvella::sync
