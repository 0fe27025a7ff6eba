#pragma once
// Moves a file that an agent's change deletes to the desktop's trash, from where the user can restore it.
#include <filesystem>
#include <string>

#include "util/result.h"

namespace corvella {

// The entry `name` of the folder held open as `folder` goes into the freedesktop trash by a rename
// relative to that descriptor, with its record of where it was; `path` is where the user knows it.
// Fails with "It could not be moved to the Recycle Bin: " and the reason.
Result<> move_entry_to_recycle_bin(int folder, const std::string& name, const std::filesystem::path& path);

// The same for a path, its folder opened by that path.
Result<> move_to_recycle_bin(const std::filesystem::path& path);

}  // namespace corvella
