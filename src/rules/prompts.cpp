#include "rules/prompts.h"

namespace corvella::rules {

std::string rules_prompt(const std::optional<std::filesystem::path>&) { return {}; }

std::string skills_prompt(SkillsList&) { return {}; }

}  // namespace corvella::rules
