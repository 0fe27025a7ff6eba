#pragma once
// The temporary files that killed writes leave in the data folder.
#include <filesystem>

namespace corvella {

// Removes the safe write's temporary files (".<name>.corvella-new") directly in the folder that are at
// least a minute old: a write is done long before, so only a killed one leaves such a file that old.
// Younger ones may be another program's write under way (corvella-cmd on the same data folder). The
// data folder is swept so the first time data_folder() names it in a run.
void remove_stale_temp_files(const std::filesystem::path& folder);

}  // namespace corvella
