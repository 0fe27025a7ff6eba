#pragma once
// The per-pane records of the tool layer: how the pane's tool calls are approved (from its last
// question), and the answer that runs in it now: where its tool calls work, where they report and the
// signal that stops them. Also the step news that the tools send.
#include <filesystem>
#include <string_view>

#include "tools/tool_state.h"

namespace corvella::tools {

// "auto" gives the reviewer, "full" everything, any other text asks the user; replaces an earlier record.
void set_pane_approval(hub::ToolState& tools, std::string_view pane, std::string_view mode, std::string_view asked);
hub::PaneApproval pane_approval(hub::ToolState& tools, std::string_view pane);

// Registers the answer that starts in the pane: its tool calls work in `folder` and report to `news`.
// A record already there is replaced (not stopped).
void set_pane_tool_folder(hub::ToolState& tools, std::string_view pane, std::filesystem::path folder,
                          engines::NewsFn news);

// Drops the pane's record and stops its waiting tool calls (an approval card, a command).
void forget_pane_tools(hub::ToolState& tools, std::string_view pane);

// The pane's running answer when the user waits for it in that folder (compared part by part), else
// nothing.
hub::TurnRef find_running_turn(hub::ToolState& tools, std::string_view pane, const std::filesystem::path& folder);

// Whether two folders name the same path, part by part (a trailing separator or "." parts aside).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// {"status": text}, and a finished step {"id": "file<n>", "kind", "text", "done": true} with the next id.
void report_status(const hub::RunningTurn& turn, std::string_view text);
void report_step(const hub::RunningTurn& turn, hub::ToolState& tools, std::string_view kind, std::string_view text);
// The next step id, "file<n>".
std::string next_step_id(hub::ToolState& tools);
// The finished step of that id.
void finish_step(const hub::RunningTurn& turn, std::string_view id, std::string_view kind, std::string_view text);

}  // namespace corvella::tools
