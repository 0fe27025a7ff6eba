#pragma once
// Synced folders: the checks and the measure before a folder is added, the folder items that tell the
// other computers of a folder, and the page's commands that add, switch and place folders. What needs
// git or the folder dialog is handed in by the caller (the projects area runs both).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/commands.h"
#include "store/store.h"
#include "sync/sync.h"
#include "util/result.h"

namespace corvella {
class Runtime;
}

namespace corvella::sync {

// A folder that would sync more than this with all its files is big: adding it with all files, or
// switching them on, needs the user's word.
inline constexpr std::uint64_t big_folder_bytes = 2'147'483'648ULL;
// The most files a measure counts.
inline constexpr std::size_t measure_limit = 2'000'000;

// The failure of an unforced request for all files of a big folder: "BIG:" and the byte count.
std::string big_text(std::uint64_t bytes);

// The path, when it stands byte for byte in the settings' "folders" and is a folder now; else the
// sentence for the page.
Result<std::filesystem::path> check_listed_folder(Store& store, std::string_view path);

struct FolderSize {
  std::uint64_t files = 0, bytes = 0;
};
// What sync would carry of the folder with all its files: the first 2,000,000 files of the walk, less
// those that stay on this computer. Blocking.
FolderSize measure_folder(const std::filesystem::path& folder);
// measure_folder on the pool for blocking work; a failed task gives its sentence.
asio::awaitable<Result<FolderSize>> measure_on_pool(Runtime& runtime, std::filesystem::path folder);

// The folder item "f/<fid>" with {"name", "git", "full"}, stamped by this computer, unless the index
// already holds exactly that value. Takes the index lock; the caller saves the index.
void record_folder_item(Sync& sync, std::string_view fid, std::string_view name, const std::optional<std::string>& git,
                        bool full);

// An address with its first "//user@" part (a user name, perhaps a password) cut to "//".
std::string without_user_part(std::string_view address);

// The last part of a path as text; empty when it has none (the root).
std::string folder_name(const std::filesystem::path& path);

// The sync loop starts a pass at once, and its scan looks at the disk.
void ask_for_scan(Sync& sync);

// {path}: {"files", "bytes", "big"} of a listed folder.
asio::awaitable<Result<json::value>> sync_size(Context& ctx);
// {fid, on, full, force}: the place switched here; a place with no path yet when there is none.
asio::awaitable<Result<json::value>> sync_folder(Context& ctx);

// Reads a folder's git "origin" address; it runs on the pool for blocking work.
using OriginReader = std::function<std::optional<std::string>(const std::filesystem::path&)>;
// {path, full, force}: the folder synced from here under its id: that of the first place, in id order,
// whose path is the same part by part (a trailing or doubled "/" does not count, letter case does), or a
// new one. Its item carries the address `origin` gives.
asio::awaitable<Result<json::value>> add_folder(Context& ctx, const OriginReader& origin);

// The chosen folder made and placed for `fid`, put first in the recently picked folders by `remember`;
// its canonical path as text. All files sync only when the adder asked for them and they come to
// big_folder_bytes at most.
Result<std::string> place_folder(Sync& sync, std::string_view fid, const std::filesystem::path& chosen,
                                 const std::function<void(const std::string&)>& remember);

}  // namespace corvella::sync
