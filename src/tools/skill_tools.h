#pragma once
// How a model opens one of the user's skills: the skill's instructions with the list of its other files.
// The chat turn puts the same text in front of a message that loads a skill with "/".
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "rules/skills.h"
#include "util/result.h"

namespace corvella::tools {

// The switched-on skill of that name: white space, leading "/" and everything up to the last ":" are
// dropped from the name, and letter case (ASCII) is ignored.
Result<rules::SkillEntry> find_skill(rules::SkillsList& skills, std::string_view name);

// "Skill \"name\" (from ...):\n\n" + SKILL.md trimmed + the list of the skill's other files.
Result<std::string> skill_file_text(rules::SkillsList& skills, std::string_view name);

// Appends the paths under `folder`, relative to `root` and joined by "/", at most 60 in all: entries in
// byte order of their names, depth first, without links, dot folders or secret files.
void list_skill_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                      std::vector<std::string>& list);

// A skill file's whole text: at most 300,000 bytes, valid UTF-8 without NUL bytes.
Result<std::string> read_skill_text(const std::filesystem::path& path);

// One file of a switched-on skill, named by the model relative to the skill's folder. The path is
// checked before anything is opened (no drive, no leading separator, nothing that leaves the folder,
// through ".." or a link), and the file is then read through the skill's folder held open by
// descriptor, so that a folder swapped for a link after the check cannot lead out.
Result<std::string> skill_file(rules::SkillsList& skills, std::string_view name, std::string_view path);

}  // namespace corvella::tools
