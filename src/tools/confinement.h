#pragma once
// How a path that a page or an agent names is kept inside a chat's folder, and which names stay closed.
// The folder walks, the attachments, the agents' tools and Undo all go through these, so that one set
// of rules holds for all of them.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/text.h"  // names from the disk are shown through lossy_utf8

namespace corvella::tools {

// ".git" in any ASCII letter case, exactly four characters: the name refused at any depth, and never
// entered by the walks.
bool is_git_name(std::string_view name);

// True for names that usually hold passwords or keys: .env files (but not .env.example and the like),
// key and key-store files, and the well-known credential files. Letter case is ignored.
bool is_secret_file(std::string_view name);

// The plain names of the path, as text, in order; the root, "." and ".." are left out.
std::vector<std::string> path_parts(const std::filesystem::path& path);

struct ResolvedPath {
  std::filesystem::path path;  // real path: links followed, missing names appended as written
  std::string label;           // relative to the folder, "/" between names; empty for the folder itself
};

// Turns a path named relative to `folder` (which must be canonical) into a file of that folder, or
// says why not: it leaves the folder (by "..", an absolute path or a link pointing out), it is inside
// .git, or a name on the way is secret. `may_be_missing` allows a file that does not exist yet.
Result<ResolvedPath> resolve_in_folder(const std::filesystem::path& folder, std::string_view path,
                                       bool may_be_missing);

}  // namespace corvella::tools
