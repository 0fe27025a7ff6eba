#pragma once
// The agents' tools for the user's own tool servers: mcp_tools lists one server's tools, mcp_call runs
// one of them after the user allowed it on a card (a read-only tool that the user always allows, for the
// server's current launch settings, runs without one).
#include <string>
#include <vector>

#include "tools/run_tool.h"

namespace corvella::tools {

asio::awaitable<ToolResult> run_server_tool(std::string name, json::value arguments, hub::ToolStateRef tools,
                                            hub::TurnRef turn, StopRef stop);

// A JSON value written with two spaces an indent level, one entry a line.
std::vector<std::string> indented_json_lines(const json::value& value);

}  // namespace corvella::tools
