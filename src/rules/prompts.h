#pragma once
// What the user's rules and skills add to a chat's prompt. Rules are not built yet, and the skills scan
// finds nothing, so each gives nothing for now.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "rules/skills.h"

namespace corvella::rules {

// "\n\nRules the user saved. Follow them in every answer:" and a line per rule, or empty.
std::string rules_prompt(const std::optional<std::filesystem::path>& folder);

// The skills paragraph, or empty when there is no skill to tell of.
std::string skills_prompt(SkillsList& skills);

}  // namespace corvella::rules
