#pragma once
// The tools that Corvella offers the agents, as the definitions that "tools/list" and the API turns read,
// and the paragraph that tells an agent working in a folder how it may work there.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace corvella::tools {

std::string commands_prompt(const std::filesystem::path& folder, const std::vector<std::string>& commands);

// {"type":"string","description":...}
json::object string_property(std::string_view description);

// One tool definition, keys in this order: name, description, inputSchema {type "object", properties,
// required, additionalProperties false}, annotations. `tool_definition` gives the hints of Corvella's own
// tools ({readOnlyHint true} or {readOnlyHint false, destructiveHint false}); `skill_tool_definition` those
// of the skill and tool-server tools ({readOnlyHint true} or {readOnlyHint false}).
json::object tool_definition(std::string_view name, std::string_view description, json::object properties,
                             const std::vector<std::string>& required, bool read_only);
json::object skill_tool_definition(std::string_view name, std::string_view description, json::object properties,
                                   const std::vector<std::string>& required, bool read_only);

// The picture, checklist, file, command, browser and waiting tools of one kind, in order. "draw" gets
// make_picture (without files) and checklist only; "claude" gets the file tools, run_command when there are
// command names, the browser tools, then make_picture and checklist; "gemini" gets no view_picture and no
// browser_shot but wait_for_user at the end; any other kind the plain file, command and browser tools.
// `commands` are the folder's switched-on command names, used as given.
json::array tool_definitions(std::string_view kind, const std::vector<std::string>& commands);

// What one chat's list depends on. The caller fetches it all: the door (or session) gives kind and
// file_tools, the folder's allowed commands give `commands`.
struct CatalogueInputs {
  std::string kind;
  // The door's flag (false exactly for "draw" doors); session instructions pass whether the chat has a folder.
  // Without it a chat keeps only wait_for_user (kind "gemini"), or the two drawing tools (kind "draw").
  bool file_tools = true;
  std::vector<std::string> commands;
  // At least one skill is switched on. False while the skills have not been scanned yet.
  bool skills_on = false;
  // At least one tool server can be called. False while the skills have not been scanned yet.
  bool servers_on = false;
  // The screen tools that follow the chat's own in "tools/list" (look_at_screen, screen_do, suggest_note),
  // already chosen for the pane by the screen side; empty while that is off.
  json::array screen_tools;
};

// The chat's own list: that of `tool_definitions` as `file_tools` allows, then use_skill and skill_file when
// a skill is on, then mcp_tools and mcp_call when a tool server exists. `screen_tools` is not read.
json::array chat_tools(const CatalogueInputs& in);

// The whole "tools" array of a door's "tools/list" answer: `chat_tools`, then `screen_tools` as passed.
json::array tool_definitions(const CatalogueInputs& in);

}  // namespace corvella::tools
