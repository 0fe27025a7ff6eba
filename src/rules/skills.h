#pragma once
// The skills list of the three agent apps. The scan that fills it is not built yet: it finds nothing,
// but it marks the list as ready, so that what reads the list knows the start-up has looked.
#include <atomic>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "hub/tool_servers.h"
#include "store/store.h"

namespace corvella::rules {

struct SkillEntry {
  std::string name;
  std::filesystem::path folder;  // holds the skill's SKILL.md
  std::string from;              // where the skill comes from, as the user is shown it
};

struct SkillsList {
  StoreHandle store;
  std::atomic<bool> scanned{false};  // set once the start-up scan has run
  std::shared_mutex lock;
  std::vector<SkillEntry> skills;  // the switched-on skills, in list order
  hub::ServerHub servers;           // the user's tool servers of the other apps
};

void scan_skills(SkillsList& skills);

}  // namespace corvella::rules
