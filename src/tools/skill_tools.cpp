/*
 * Finds a switched-on skill by name and gives a model either its instructions with a list of its
 * other files, or one of those files. Both roads begin with find_skill and pass what they read
 * through skill_text, which turns file failures into sentences for the model. skill_file first
 * settles the path by its names alone, then resolves it on disk and checks the result, and only
 * then reads through the opened folder.
 */
#include "tools/skill_tools.h"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "tools/confinement.h"
#include "util/folder.h"
#include "util/text.h"

namespace corvella::tools {

namespace fs = std::filesystem;

namespace {

// Counted over the whole tree, since the recursion shares one list.
constexpr std::size_t most_listed = 60;
constexpr std::uintmax_t largest_skill_file = 300'000;
constexpr std::size_t longest_skill_path = 300;

constexpr const char* too_big_text = "That file is too big or is a folder";
constexpr const char* outside_skill_text = "That file is outside the skill";

// What a model is told of a skill file as read: its text, or why it is not one.
Result<std::string> skill_text(std::expected<std::string, ReadFailure> read) {
  if (!read) {
    const ReadFailure& failure = read.error();
    switch (failure.why) {
      case ReadFailure::Why::folder:
      case ReadFailure::Why::too_big:
        return fail(too_big_text);
      case ReadFailure::Why::not_plain:
        return fail("That is not a text file");
      case ReadFailure::Why::look:
      case ReadFailure::Why::read:
        // EXDEV is taken as a path that led out of the skill's folder, so it gets the same words
        // as the checks in skill_file.
        if (failure.code == EXDEV) return fail(outside_skill_text);
        return fail(failure.text);
    }
  }
  // A NUL byte is valid UTF-8, so it has to be looked for separately.
  if (read->find('\0') != std::string::npos || !is_valid_utf8(*read)) return fail("That is not a text file");
  return std::move(*read);
}

// Folds only A to Z and compares all other bytes as they are, whatever the locale; texts of
// different length never match.
bool same_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return low(x) == low(y);
  });
}

}  // namespace

Result<rules::SkillEntry> find_skill(rules::SkillsList& skills, std::string_view name) {
  // The order matters: " /team:Review " loses its white space, then the slash, then "team:", and
  // "Review" matches a skill called "review". If several match, the first wins.
  std::string_view wanted = trim_white_space(name);
  while (wanted.starts_with('/')) wanted.remove_prefix(1);
  if (auto colon = wanted.rfind(':'); colon != std::string_view::npos) wanted.remove_prefix(colon + 1);
  // Only a skill that is on can be opened.
  for (auto& skill : rules::skill_switches(skills)) {
    if (same_ascii_case(skill.name, wanted)) return std::move(skill);
  }
  return fail("There is no skill called " + std::string(wanted) +
              " that is switched on. The list in your instructions has every one.");
}

Result<std::string> read_skill_text(const fs::path& path) {
  return skill_text(read_plain_file(path, largest_skill_file));
}

void list_skill_files(const fs::path& root, const fs::path& folder, std::vector<std::string>& list) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // A folder that cannot be read adds nothing, and an error midway keeps the entries found so far;
  // neither is reported.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // Sorting before the limit is applied keeps the choice of files independent of the order the
  // disk gives them in.
  std::ranges::sort(entries, {}, [](const fs::directory_entry& e) { return e.path().filename().string(); });
  for (const auto& entry : entries) {
    if (list.size() >= most_listed) return;
    // Looks at the entry itself, not at what a link leads to. Skipping links keeps the walk inside
    // the folder and free of loops.
    auto status = entry.symlink_status(ec);
    if (ec || fs::is_symlink(status)) continue;
    std::string name = entry.path().filename().string();
    if (fs::is_directory(status)) {
      // Only folders are left out for a leading dot; a dot file is listed unless is_secret_file
      // names it.
      if (!name.starts_with('.')) list_skill_files(root, entry.path(), list);
      continue;
    }
    if (is_secret_file(name)) continue;
    list.push_back(entry.path().lexically_relative(root).generic_string());
  }
}

Result<std::string> skill_file_text(rules::SkillsList& skills, std::string_view name) {
  auto skill = find_skill(skills, name);
  if (!skill) return fail(skill.error());
  auto text = read_skill_text(skill->folder / "SKILL.md");
  if (!text) return fail("The skill " + skill->name + " could not be read");
  std::vector<std::string> files;
  list_skill_files(skill->folder, skill->folder, files);
  // Drops the top SKILL.md only; one in a subfolder stays. It has already counted towards the 60,
  // so 59 others may remain.
  std::erase(files, "SKILL.md");
  std::string answer = "Skill \"" + skill->name + "\" (from " + skill->from + "):\n\n";
  answer += trim_white_space(*text);
  if (!files.empty()) {
    answer += "\n\nIts other files, for skill_file: ";
    for (std::size_t i = 0; i < files.size(); ++i) answer += (i ? ", " : "") + files[i];
  }
  return answer;
}

Result<std::string> skill_file(rules::SkillsList& skills, std::string_view name, std::string_view path) {
  auto skill = find_skill(skills, name);
  if (!skill) return fail(skill.error());
  std::error_code ec;
  // Resolved here because names_below later compares it with a resolved path; a skill folder
  // reached through a link would not match otherwise.
  fs::path root = fs::canonical(skill->folder, ec);
  if (ec) return fail("That skill is not there any more");
  if (path.size() > longest_skill_path || path.find(':') != std::string_view::npos || path.starts_with('/') ||
      path.starts_with('\\'))
    return fail("Give a path inside the skill");

  // A backslash separates names as a slash does, and ".." is undone by name before the disk is looked
  // at, so that it never climbs out of the skill through a link.
  std::vector<std::string> names;
  // "docs\..\a.md" pushes "docs", pops it and leaves "a.md". The last part has no separator, so
  // `end` is cut to the size, 12, and `start` becomes 13, which ends the loop.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Climbing above the skill fails at once, even if later names would lead back in.
      if (names.empty()) return fail(outside_skill_text);
      names.pop_back();
      continue;
    }
    names.emplace_back(part);
  }
  fs::path joined = root;
  for (const auto& n : names) joined /= n;
  fs::path real = fs::canonical(joined, ec);
  if (ec) return fail("The skill " + skill->name + " has no file " + std::string(path));
  // The checks from here on use the resolved names, so a link is judged by its target and not by
  // its own name.
  auto below = names_below(root, real);
  if (!below) return fail(outside_skill_text);
  for (const auto& n : *below)
    if (is_git_name(n)) return fail(outside_skill_text);
  // `below` is empty when the path names the skill's folder itself, and then there is no last name
  // to check.
  if (!below->empty() && is_secret_file(below->back())) return fail(outside_skill_text);

  auto folder = FolderHandle::open(root);
  if (!folder) return fail("That skill is not there any more");
  return skill_text(folder->read(*below, largest_skill_file));
}

}  // namespace corvella::tools
