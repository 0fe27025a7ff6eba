#include "rules/skills.h"

namespace corvella::rules {

void scan_skills(SkillsList& skills) { skills.scanned.store(true, std::memory_order_release); }

}  // namespace corvella::rules
