#pragma once
// Moves a file that an agent's change deletes to the desktop's trash, from where the user can restore it.
#include <filesystem>

#include "util/result.h"

namespace corvella {

// Blocks until the move has ended. Fails with "It could not be moved to the Recycle Bin: " and the
// reason.
Result<> move_to_recycle_bin(const std::filesystem::path& path);

}  // namespace corvella
