#pragma once
// The skills list of the three agent apps. Not built yet: the scan finds nothing.
#include <memory>

#include "store/store.h"

namespace corvella::rules {

struct SkillsList {
  StoreHandle store;
};

void scan_skills(SkillsList& skills);

}  // namespace corvella::rules
