#pragma once
// The Hive map's disk side: what only the backend can see (rules files, skills and advisors, Claude
// Code's memory notes) as cells and links for the Hive page. Only names, paths and dates go on the map;
// file contents never do (a memory note is read only for its title and its links).
//
// Every path that goes on any map of the run is remembered in `shown_paths`, the one set that
// `hive_reveal` checks; it only grows while the program runs.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/json.h"
#include "util/text.h"

namespace corvella::hive {

// One `hive_map` call's cells and links; cells are added only through add_node, links through add_link.
// The answer lives in one arena that goes with it: cells are made in `sp` (json::object({...}, b.sp)),
// so nothing is copied on the way in and the whole map is freed at once.
// A set of texts that finds a string_view without making a string of it.
struct TextHash {
  using is_transparent = void;
  // Not noexcept on purpose: the standard library then keeps each hash beside its entry, so a look-up
  // walking a bucket compares stored hashes instead of hashing every long path it passes again.
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

struct HiveBuilder {
  json::storage_ptr sp = json::make_shared_resource<json::monotonic_resource>();
  json::array nodes = json::array(sp);
  json::array links = json::array(sp);
  TextSet ids;
};

// Drops a node whose id came before (the first wins, and the dropped one's path is not remembered);
// otherwise remembers its text `path` in shown_paths and appends it.
void add_node(HiveBuilder& builder, json::object node);
void add_link(HiveBuilder& builder, std::string_view one, std::string_view other, std::string_view kind);

// "folder:" and the folder key, made exactly as the page makes it: backslashes to slashes, trailing
// slashes removed, full lower case.
std::string folder_node_id(std::string_view folder);

// Full lower case of valid UTF-8, done byte by byte when the text is all ASCII (most paths are).
std::string lower_key(std::string_view text);

// The length of the text's leading run of ASCII bytes, looked at eight bytes at a time.
std::size_t ascii_run(std::string_view text);
// Valid UTF-8, with the ASCII run skipped quickly (a note is mostly ASCII).
bool valid_text(std::string_view text);

// The last-write time in whole milliseconds since 1970, or null (unreadable, or before 1970).
json::value file_time(const std::filesystem::path& path);
json::value file_time(const char* path);
json::value file_time(const struct stat& st);
// Exists, and is neither a folder nor a symbolic link.
bool is_plain_file(const std::filesystem::path& path);

// What one lstat tells of a path: a plain file's size and time come with it, without a second look.
struct FileFacts {
  bool plain = false;  // a regular file, not a link
  bool link = false;
  std::uintmax_t size = 0;
  json::value at;  // the last-write time as file_time gives it; for a link, its target's
};
FileFacts file_facts(const char* path);

// The map for the given chat folders. `skills` is the Skills and plugins page's skill list, or nullptr
// before the start-up's scan; `home` may be empty (then nothing under the home folder is looked at).
json::object build_hive_map(const std::filesystem::path& home, const std::filesystem::path& data,
                            const std::vector<std::string>& folders, const json::array* skills);

// Whether a path went on any map of this run, exactly as that text.
bool on_a_map(std::string_view path);

}  // namespace corvella::hive
