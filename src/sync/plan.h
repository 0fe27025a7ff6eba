#pragma once
// Where a file entry lives here. A file's index key is "x/" + area + "/" + its path inside the area's
// root folder, in "/" form: area "s" is the data folder, "u" the home folder (while the memory switch is
// on), "f:<folder id>" a synced folder that is on. Claude's memory notes of a project under the home
// folder travel with "~" in place of the home folder's own project name, so that computers with other
// home folders meet on one key.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/sync.h"

namespace corvella::sync {

// The candidate limit of one area in one scan.
inline constexpr std::size_t scan_limit = 200'000;
// Files in the data and home areas above this size do not travel.
inline constexpr std::uint64_t area_file_cap = 52'428'800;
// The most entries pending_fetches hands out at once.
inline constexpr std::size_t fetch_batch = 5'000;

struct Plan {
  std::filesystem::path path;  // root joined with rel
  std::string area, rel;
  bool full = false;
  bool operator==(const Plan&) const = default;
};

// The area and the local relative path of a file key ("~" turned into this home's project name); nothing
// for keys of another form or whose path any system could not hold.
std::optional<std::pair<std::string, std::string>> split_file_key(const Sync& sync, std::string_view key);
// The key of a local file of an area, the reverse of split_file_key.
std::string file_item_key(const Sync& sync, std::string_view area, std::string_view rel);
// The area's root folder and whether all its files travel; nothing while it has none here. Takes the
// device-list lock for "u" and "f:" areas.
std::optional<std::pair<std::filesystem::path, bool>> area_root(Sync& sync, std::string_view area);
// Whether a file of the area belongs on this computer at all.
bool wanted_here(std::string_view area, std::string_view rel, bool full);
// Whether a file of the area is one that travels between computers at all, here or on any other: an
// entry for any other is neither taken in nor passed on.
bool travels(std::string_view area, std::string_view rel);
// The three together; nothing when the file has no place here. Never call it under device_list_lock.
std::optional<Plan> plan_file(Sync& sync, std::string_view key);

}  // namespace corvella::sync
