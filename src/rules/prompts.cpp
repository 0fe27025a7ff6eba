#include "rules/prompts.h"

namespace corvella::rules {

std::string skills_prompt(SkillsList&) { return {}; }

}  // namespace corvella::rules
