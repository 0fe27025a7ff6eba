#pragma once
// The file scan: every file that sync carries and every setting that is not secret, compared with the
// change index, and each new, changed or deleted one recorded as the next change of this computer.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct stat;

namespace corvella::sync {

struct FoundFile {
  std::string rel;  // inside the walk's root, "/" between parts
  std::uint64_t size = 0;
  std::uint64_t mt = 0;  // last write, whole ms since 1970; 0 before it
};

// The last write in whole ms since 1970; 0 before it.
std::uint64_t write_ms(const struct stat& st);

// What a walk could not see. Keys below these must not be taken for deleted.
struct WalkGaps {
  bool cut = false;                 // the limit was reached
  std::vector<std::string> hidden;  // folders ("a/b/") and files ("a/c") that could not be read
};

// Appends every file under `folder` (relative to `root`) until `found` holds `limit` entries. Folders
// of tools and generated files are passed over by name; a link to a file counts as the file, a link to
// a folder is not followed. A folder that is not there is empty; one that cannot be read is a gap.
void walk_folder(const std::filesystem::path& root, const std::filesystem::path& folder, std::vector<FoundFile>& found,
                 std::size_t limit, WalkGaps& gaps);

}  // namespace corvella::sync
