#include "rules/skills.h"

namespace corvella::rules {

void scan_skills(SkillsList&) {}

}  // namespace corvella::rules
