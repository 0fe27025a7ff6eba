#pragma once
// run_command: the agent names one of the commands that the user allows in the chat's folder, never a
// line of its own. The command runs after the user's yes (a saved yes still fitting the line and the
// scripts it names, the approval flow otherwise), one at a time per folder, with its output streamed
// into the answer's run step, and nothing of it is left running when it ends.
#include <boost/asio.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "tools/run_tool.h"
#include "tools/tool_state.h"
#include "util/json.h"
#include "util/stop.h"

namespace corvella::tools {

struct CommandLimits {
  std::chrono::milliseconds run_limit = std::chrono::minutes(30);
};

asio::awaitable<ToolResult> run_command(std::string name, hub::DoorRef door, hub::TurnRef turn,
                                        hub::ToolStateRef tools, StopRef call_stop,
                                        CommandLimits limits = {});

// Where a run's progress goes, and when it last went.
struct CommandProgress {
  std::chrono::steady_clock::time_point last;
  engines::NewsFn news;
  std::string step;
};

// Appends the line (the buffer keeps under 60,000 bytes) and, at most every 0.7 s, sends the step's
// last lines.
void append_command_output(std::string& output, CommandProgress& progress, std::string_view line);

// The last 14 lines of the text, without its trailing white space.
std::string last_lines(std::string_view text);

// {"change": {id, file, act, state, again, diff, who}}: a run card.
void send_run_card(const engines::NewsFn& news, std::string_view id, std::string_view name,
                   std::string_view saved_yes, std::string_view state, json::value diff,
                   const std::optional<std::string>& who);

// "Exit code N, after S seconds." and the end of the output.
std::string command_report(int exit_code, std::int64_t seconds, std::string_view output);

}  // namespace corvella::tools
