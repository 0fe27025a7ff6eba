#pragma once
// Digests of files and the checks of names and paths that arrive from other computers. Pure, except
// that file_hash reads a file and stays_inside looks at folders.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace corvella::sync {

// short_hash of the file's bytes, read in pieces; nothing when it cannot be opened or read, is no
// regular file (a link to one is), or holds more than `limit` bytes.
std::optional<std::string> file_hash(const std::filesystem::path& path,
                                     std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

// The home's folder of Claude's projects, one folder in it for each project, named after its path.
inline constexpr std::string_view claude_projects = ".claude/projects/";

// What never leaves this computer: a relative path (or a settings key) with an empty part, "..", a
// secret-looking name, a database or key file, or a tool's folder (".git" in any letter case). The name of
// a Claude project's folder, which spells the project's path, is no such name.
bool stays_local(std::string_view rel);

// The folders of tools and generated files that a walk passes over, by their exact name.
bool is_skipped_folder(std::string_view name);

// Every "/" part is a name that any system can hold: not empty, "." or "..", no ":" "\" "<" ">" quote
// "*" "?" "|" or control character, no reserved device name, no trailing space or dot.
bool is_safe_rel_path(std::string_view rel);

// The path below `base` in "/" form, compared in its own letter case; empty for the base itself,
// nothing when the path is not under it.
std::optional<std::string> relative_under(const std::filesystem::path& path, const std::filesystem::path& base);

// The folder name the Claude Code agent gives a project folder: every character that is not an ASCII
// letter or digit becomes "-".
std::string project_dir_name(const std::filesystem::path& path);

// Whether root/rel stays inside its area's top folder ("s": root's first part, "u": its first two,
// else root itself) once links on the way are followed. `rel` has passed stays_local or
// is_safe_rel_path, so only links are left to catch.
bool stays_inside(const std::filesystem::path& root, std::string_view area, std::string_view rel);

}  // namespace corvella::sync
