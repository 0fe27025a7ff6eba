#pragma once
// One tool call of an agent, after the tool server's own tools: the call runner checks that the user
// waits for the pane's answer in the door's folder, runs the tool as a task of its own and waits for it
// (on "gemini" doors at most 150 seconds, then the agent gets a ticket to collect it with
// wait_for_user); `run_tool` routes the call by its name to the tool that carries it out.
#include <chrono>
#include <string>

#include "tools/tool_state.h"
#include "util/json.h"

namespace corvella::tools {

namespace asio = boost::asio;

struct ToolResult {
  bool is_error = false;
  std::string text;
};

inline ToolResult tool_error_text(std::string text) { return {true, std::move(text)}; }

// The text of one argument, or nothing when the arguments are not an object, the key is missing or its
// value is not a string.
std::optional<std::string_view> json_str_arg(const json::value& arguments, std::string_view key);

// What screen_do is handed: the command lines as given (something besides white space), and the goal
// trimmed and cut to 200 characters.
Result<std::string> screen_lines(const json::value& arguments);
std::string screen_goal(const json::value& arguments);

asio::awaitable<ToolResult> run_tool(std::string name, json::value arguments, hub::ToolStateRef tools,
                                     hub::DoorRef door, hub::TurnRef turn, StopRef stop);

// `abandoned` is signalled when the agent gave up the call: the tool is then told to stop.
asio::awaitable<ToolResult> run_tool_call(json::value arguments, std::string name, hub::ToolStateRef tools,
                                          hub::DoorRef door, StopRef abandoned,
                                          std::chrono::milliseconds gemini_wait = std::chrono::seconds(150));

}  // namespace corvella::tools
