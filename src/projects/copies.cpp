/*
 * Makes and removes git worktrees, and reads the saved list of copies from the settings. The
 * worktree functions run git and leave that list alone, so a caller that keeps a copy in it must
 * change both. The list functions parse the stored JSON afresh on each call and search the result;
 * write_copy_list only builds the JSON and stores nothing.
 */
#include "projects/copies.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "projects/git_runner.h"
#include "store/settings.h"

namespace corvella::projects {

namespace fs = std::filesystem;

namespace {

constexpr const char* whole_drive_text = "A whole drive cannot have a copy. Pick a folder on it.";
constexpr const char* unknown_copy_text = "Corvella does not know that copy";
constexpr const char* uncommitted_text = "it has changes that are not committed";

// Names at most six files and counts the rest: eight files give six names and " and 2 more".
std::string ignored_text(const std::vector<std::string>& ignored) {
  constexpr std::size_t shown = 6;
  std::string names;
  for (std::size_t i = 0; i < ignored.size() && i < shown; ++i) names += (i ? ", " : "") + ignored[i];
  if (ignored.size() > shown) names += " and " + std::to_string(ignored.size() - shown) + " more";
  return "it holds files that git ignores, which would be lost with it (" + names + ")";
}

Result<std::string> text_field(const json::value& v, std::string_view key, std::string_view element) {
  if (!v.is_string()) return fail("invalid type in " + std::string(element) + ", expected a string for `" +
                                  std::string(key) + "`");
  return std::string(v.get_string());
}

// `keys`, `fields` and the members of Copy share one order, which the return relies on: moving a
// field in one place alone would put texts in the wrong members. An object may hold further keys,
// which are ignored, but an array must have exactly five elements.
Result<Copy> read_copy(const json::value& item) {
  static constexpr std::array<std::string_view, 5> keys{"path", "main", "repo", "root", "branch"};
  std::array<std::string, 5> fields;
  if (item.is_object()) {
    const auto& object = item.get_object();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const json::value* v = object.if_contains(keys[i]);
      if (!v) return fail("missing field `" + std::string(keys[i]) + "`");
      auto text = text_field(*v, keys[i], "Copy");
      if (!text) return fail(text.error());
      fields[i] = std::move(*text);
    }
  } else if (item.is_array()) {
    const auto& array = item.get_array();
    if (array.size() != keys.size())
      return fail("invalid length " + std::to_string(array.size()) + ", expected struct Copy with 5 elements");
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto text = text_field(array[i], keys[i], "Copy");
      if (!text) return fail(text.error());
      fields[i] = std::move(*text);
    }
  } else {
    return fail("invalid type, expected struct Copy");
  }
  return Copy{std::move(fields[0]), std::move(fields[1]), std::move(fields[2]), std::move(fields[3]),
              std::move(fields[4])};
}

// A missing setting and an unreadable one both come back as an empty list. Code that writes the
// list back must tell them apart itself, or it would replace entries it could not read.
std::vector<Copy> saved_copies(Store& store) {
  auto value = setting_value(store, "copies");
  if (!value) return {};
  auto list = read_copy_list(*value);
  return list ? std::move(*list) : std::vector<Copy>{};
}

}  // namespace

Result<fs::path> copies_folder(const fs::path& top) {
  fs::path tidy = top.lexically_normal();
  // A trailing slash leaves the path without a filename: "/home/a/repo/" is first cut to
  // "/home/a/repo", then gives "/home/a/repo-corvella". The root "/" has no relative part and
  // fails below.
  if (!tidy.has_filename() && tidy.has_relative_path()) tidy = tidy.parent_path();
  if (!tidy.has_relative_path()) return fail(whole_drive_text);
  return tidy.parent_path() / (path_text(tidy.filename()) + "-corvella");
}

Result<fs::path> add_worktree(const fs::path& repo, const fs::path& path, std::string_view branch,
                              std::string_view start) {
  // Missing parents are made first; the last component is left for git to create. If git then
  // fails, for instance because the branch exists, the parents stay.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail("The folder for copies could not be made: " + ec.message());
  }
  auto added = git_checked(repo, {"worktree", "add", "-q", "-b", std::string(branch), path.native(),
                                  std::string(start)});
  if (!added) return fail(added.error());
  return canonical_path(path);
}

Result<> remove_worktree(const fs::path& repo, const fs::path& path) {
  std::error_code ec;
  // A path that cannot be examined counts as no folder, so it takes the prune branch. Both checks
  // come before git is asked to remove anything, and a check that itself fails also keeps the
  // copy.
  if (fs::is_directory(path, ec)) {
    auto changed = changed_files(path);
    if (!changed) return fail(changed.error());
    if (!changed->empty()) return fail(uncommitted_text);
    // What git ignores would go with the folder unseen: the copy stays, and the reason names it.
    auto ignored = ignored_files(path);
    if (!ignored) return fail(ignored.error());
    if (!ignored->empty()) return fail(ignored_text(*ignored));
    // --end-of-options keeps a path that starts with a dash from being read as an option.
    if (auto removed = git_checked(repo, {"worktree", "remove", "--end-of-options", path.native()}); !removed)
      return fail(removed.error());
  } else if (auto pruned = git_checked(repo, {"worktree", "prune"}); !pruned) {
    return fail(pruned.error());
  }
  // Only an empty folder goes: other copies still in it keep it.
  if (path.has_parent_path()) fs::remove(path.parent_path(), ec);
  return {};
}

Result<std::vector<Copy>> read_copy_list(const json::value& value) {
  if (!value.is_array()) return fail("invalid type, expected a sequence of Copy");
  std::vector<Copy> out;
  out.reserve(value.get_array().size());
  for (const auto& item : value.get_array()) {
    auto copy = read_copy(item);
    if (!copy) return fail(copy.error());
    out.push_back(std::move(*copy));
  }
  return out;
}

// These keys must match the ones read_copy looks for, or a list written here would not read back.
json::object copy_json(const Copy& copy) {
  return json::object{{"path", copy.path}, {"main", copy.main}, {"repo", copy.repo}, {"root", copy.root},
                      {"branch", copy.branch}};
}

json::value write_copy_list(const std::vector<Copy>& copies) {
  json::array out;
  for (const auto& copy : copies) out.emplace_back(copy_json(copy));
  return out;
}

std::vector<std::string> copy_paths(Store& store) {
  std::vector<std::string> out;
  // The list is a temporary of this call, so the paths can be moved out of it.
  for (auto& copy : saved_copies(store)) out.push_back(std::move(copy.path));
  return out;
}

Result<Copy> find_copy(Store& store, std::string_view path) {
  auto copies = saved_copies(store);
  // The comparison is of bytes, with no path tidying: "/a/b/" does not find "/a/b". Of two entries
  // with the same path the first wins.
  auto found = std::ranges::find(copies, path, &Copy::path);
  if (found == copies.end()) return fail(unknown_copy_text);
  return std::move(*found);
}

}  // namespace corvella::projects
