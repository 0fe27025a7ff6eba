#include "tools/skill_tools.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>

#include "tools/confinement.h"
#include "util/text.h"

namespace corvella::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t most_listed = 60;
constexpr std::uintmax_t largest_skill_file = 300'000;

bool same_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return low(x) == low(y);
  });
}

}  // namespace

Result<rules::SkillEntry> find_skill(rules::SkillsList& skills, std::string_view name) {
  std::string_view wanted = trim_white_space(name);
  while (wanted.starts_with('/')) wanted.remove_prefix(1);
  if (auto colon = wanted.rfind(':'); colon != std::string_view::npos) wanted.remove_prefix(colon + 1);
  std::shared_lock hold(skills.lock);
  for (const auto& skill : skills.skills) {
    if (same_ascii_case(skill.name, wanted)) return skill;
  }
  return fail("There is no skill called " + std::string(wanted) +
              " that is switched on. The list in your instructions has every one.");
}

Result<std::string> read_skill_text(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec) return fail(ec.message());
  if (fs::is_directory(status)) return fail("That file is too big or is a folder");
  auto size = fs::file_size(path, ec);
  if (ec) return fail(ec.message());
  if (size > largest_skill_file) return fail("That file is too big or is a folder");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("The file could not be opened");
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return fail("The file could not be read");
  if (text.find('\0') != std::string::npos || !is_valid_utf8(text)) return fail("That is not a text file");
  return text;
}

void list_skill_files(const fs::path& root, const fs::path& folder, std::vector<std::string>& list) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  std::ranges::sort(entries, {}, [](const fs::directory_entry& e) { return e.path().filename().string(); });
  for (const auto& entry : entries) {
    if (list.size() >= most_listed) return;
    auto status = entry.symlink_status(ec);
    if (ec || fs::is_symlink(status)) continue;
    std::string name = entry.path().filename().string();
    if (fs::is_directory(status)) {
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
  std::erase(files, "SKILL.md");
  std::string answer = "Skill \"" + skill->name + "\" (from " + skill->from + "):\n\n";
  answer += trim_white_space(*text);
  if (!files.empty()) {
    answer += "\n\nIts other files, for skill_file: ";
    for (std::size_t i = 0; i < files.size(); ++i) answer += (i ? ", " : "") + files[i];
  }
  return answer;
}

}  // namespace corvella::tools
