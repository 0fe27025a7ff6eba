/*
 * Builds the prompt text that tells the model which skills and tool servers it can use, both taken
 * from the one list handed in. A part whose list is empty is left out, heading and all.
 */
#include "rules/prompts.h"

namespace corvella::rules {

std::string skills_prompt(SkillsList& skills) {
  std::string out;
  auto on = skill_switches(skills);
  if (!on.empty()) {
    out += "\n\nSkills: the user's saved instructions for certain jobs, and the user's advisors. When a request matches "
           "one, call use_skill with its name before you start, then follow it. skill_file reads a file a skill names, "
           "by its path inside the skill. Open skills only with these two tools. The user can also load one by typing "
           "/name.\n";
    // The heading already ends in a line break, so only later items bring their own, and none
    // trails the last.
    for (std::size_t i = 0; i < on.size(); ++i) out += (i ? "\n- " : "- ") + on[i].name + ": " + on[i].about;
  }
  auto servers = hub::tool_servers(skills.servers);
  if (!servers.empty()) {
    out += "\n\nTools from the user's other apps (MCP servers): call mcp_tools with a server name to see its tools, "
           "then mcp_call to use one. The user allows each tool that changes something.\n";
    for (std::size_t i = 0; i < servers.size(); ++i)
      out += (i ? "\n- " : "- ") + servers[i].name + ": from " + servers[i].from;
  }
  return out;
}

}  // namespace corvella::rules
