#pragma once
// A goal's check command: one of the folder's switched-on commands, run once in the chat's pane through
// the agents' own run_command, so that it is asked for, reviewed, remembered, run and capped exactly like
// an agent's call in that pane. The pane's `stop` ends it; nothing of it is left once it has answered.
#include <boost/asio.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "core/news.h"
#include "tools/run_tool.h"
#include "util/json.h"
#include "util/result.h"

namespace corvella {
struct App;
}

namespace corvella::team {

namespace asio = boost::asio;

constexpr const char* check_needs_folder_text = "A check command needs a folder. Pick one, or let the AI check.";
constexpr const char* check_not_started_text = "The check could not start";
constexpr const char* check_stopped_text = "Stopped";
constexpr const char* check_no_exit_code_text = "The check gave no exit code";

// The command tool's answer as the goal page reads it: {"code", "out"} for a run, {"refused": true} for
// the user's no on the card, else the answer's own sentence as the failure.
Result<json::value> read_check_report(const tools::ToolResult& result);

// Runs the command `name` in `folder` (already accepted) as the check of the goal in `pane`; its step and
// card go to `news`. Registers the pane's stop signal and tool entry for the time of the check only.
asio::awaitable<Result<json::value>> run_goal_check(std::shared_ptr<App> app, std::string pane,
                                                    std::filesystem::path folder, std::string name,
                                                    engines::NewsFn news);

}  // namespace corvella::team
