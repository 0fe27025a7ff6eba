#pragma once
// The skills of the three agent apps: the scan of their skill folders under the home folder into one
// merged, sorted list, the header of a SKILL.md, and the user's switches (the settings member "skills").
// The list lives only for the run; each scan builds a whole new one and swaps it in under the write lock.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "servers/tool_servers.h"
#include "store/store.h"
#include "util/json.h"

namespace corvella::rules {

struct SkillEntry {
  std::string name;
  std::filesystem::path folder;  // holds the skill's SKILL.md; never sent to a page
  std::string from;              // the label of the source it was found in
  std::string about;             // one line from its description; may be empty
  std::vector<std::string> also;  // labels of later sources with a skill of the same name, not used
  bool claude_only = false;       // its SKILL.md names a tool that only Claude's own apps have
};

struct SkillsList {
  StoreHandle store;
  std::atomic<bool> scanned{false};  // set once the start-up scan has run
  std::shared_mutex lock;
  std::vector<SkillEntry> skills;  // every found skill, switched on or not, in list order
  hub::ServerHub servers;           // the user's tool servers of the other apps
};

struct FrontMatter {
  std::optional<std::string> name;
  std::string description;
};

// The header between a first line "---" and the next "---" line (or the end) of a Markdown text.
FrontMatter read_front_matter(std::string_view text);
// One field of the header lines: a plain, quoted, folded or literal value; nothing when absent or empty.
std::optional<std::string> front_matter_field(const std::vector<std::string_view>& lines, std::string_view key);
// The folders among a folder's entries (links followed), by name byte by byte; empty when unreadable.
std::vector<std::filesystem::path> list_subfolders(const std::filesystem::path& folder);

// The home folder's sources into a new list, swapped in whole; then the tool servers are read again.
// An empty home gives no sources: the working folder is never searched.
void scan_skills(SkillsList& skills, const std::filesystem::path& home);
// The same with $HOME (unset or relative: no home).
void scan_skills(SkillsList& skills);

// The one-line `about` of a description.
std::string skill_about(std::string_view description);

// On with a boolean switch of its exact name set true; without one, on unless it is Claude-only.
bool skill_is_on(const SkillEntry& skill, const json::value* switches);
// Copies of the skills that are on, in list order.
std::vector<SkillEntry> skill_switches(SkillsList& skills);
// The settings member "skills" as it is now, or nothing.
std::optional<json::value> skill_switch_setting(SkillsList& skills);

// Records the user's switch for the found skill of exactly that name.
Result<> set_skill_switch(SkillsList& skills, std::string_view name, bool on);

// What the Skills and plugins page shows: the skills, the tool servers and the browser notes.
json::object skills_page_record(SkillsList& skills);

}  // namespace corvella::rules
