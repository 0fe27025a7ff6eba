#pragma once
// What the user's rules, skills and tool servers add to a chat's prompt.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "rules/skills.h"

namespace corvella::rules {

// "\n\nRules the user saved. Follow them in every answer:" and a line per rule, or empty: the rules of
// the data folder's rules.md and the folder's own (see rules/rules_file.h).
std::string rules_prompt(const std::optional<std::filesystem::path>& folder);

// The paragraph of the skills that are on and that of the tool servers chats may use; empty when there
// is neither.
std::string skills_prompt(SkillsList& skills);

}  // namespace corvella::rules
