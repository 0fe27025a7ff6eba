#pragma once
// The Hive map's disk side: what only the backend can see (rules files, skills and advisors, Claude
// Code's memory notes) as cells and links for the Hive page. Only names, paths and dates go on the map;
// file contents never do (a memory note is read only for its title and its links).
//
// Every path that goes on any map of the run is remembered in `shown_paths`, the one set that
// `hive_reveal` checks; it only grows while the program runs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace corvella::hive {

// One `hive_map` call's cells and links; cells are added only through add_node, links through add_link.
struct HiveBuilder {
  json::array nodes;
  json::array links;
  std::set<std::string, std::less<>> ids;
};

// Drops a node whose id came before (the first wins, and the dropped one's path is not remembered);
// otherwise remembers its text `path` in shown_paths and appends it.
void add_node(HiveBuilder& builder, json::object node);
void add_link(HiveBuilder& builder, std::string_view one, std::string_view other, std::string_view kind);

// "folder:" and the folder key, made exactly as the page makes it: backslashes to slashes, trailing
// slashes removed, full lower case.
std::string folder_node_id(std::string_view folder);

// A path as text for a page, with byte sequences that are not UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);
// The last-write time in whole milliseconds since 1970, or null (unreadable, or before 1970).
json::value file_time(const std::filesystem::path& path);
// Exists, and is neither a folder nor a symbolic link.
bool is_plain_file(const std::filesystem::path& path);

// The map for the given chat folders. `skills` is the Skills and plugins page's skill list, or nullptr
// before the start-up's scan; `home` may be empty (then nothing under the home folder is looked at).
json::object build_hive_map(const std::filesystem::path& home, const std::filesystem::path& data,
                            const std::vector<std::string>& folders, const json::array* skills);

// Whether a path went on any map of this run, exactly as that text.
bool on_a_map(std::string_view path);

}  // namespace corvella::hive
