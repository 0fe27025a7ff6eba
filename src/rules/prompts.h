#pragma once
// What the user's rules and skills add to a chat's prompt. The skills scan finds nothing yet, so the
// skills paragraph gives nothing for now.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "rules/skills.h"

namespace corvella::rules {

// "\n\nRules the user saved. Follow them in every answer:" and a line per rule, or empty: the rules of
// the data folder's rules.md and the folder's own (see rules/rules_file.h).
std::string rules_prompt(const std::optional<std::filesystem::path>& folder);

// The skills paragraph, or empty when there is no skill to tell of.
std::string skills_prompt(SkillsList& skills);

}  // namespace corvella::rules
