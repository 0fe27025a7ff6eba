#pragma once
// The per-pane records of the tool layer: how the pane's tool calls are approved, where they work and
// where they report.
#include <filesystem>
#include <string_view>

#include "hub/tool_state.h"

namespace corvella::tools {

// "auto" gives the reviewer, "full" everything, any other text asks the user; replaces an earlier record.
void set_pane_approval(hub::ToolState& tools, std::string_view pane, std::string_view mode, std::string_view asked);
hub::PaneApproval pane_approval(hub::ToolState& tools, std::string_view pane);

// Records that the pane's tool calls work in `folder` and report to `news`.
void set_pane_tool_folder(hub::ToolState& tools, std::string_view pane, std::filesystem::path folder,
                          engines::NewsFn news);

// Drops the pane's folder record and stops its waiting tool calls (an approval card, a command).
void forget_pane_tools(hub::ToolState& tools, std::string_view pane);

}  // namespace corvella::tools
