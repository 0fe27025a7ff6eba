#pragma once
// Screen access: whether a pane lets a model see and act on the screen, and the screen tools that such
// a pane's agents are offered. Acting on the screen is not built yet.
#include <string>
#include <string_view>

#include <boost/asio.hpp>

#include "screen/gate.h"
#include "screen/language.h"
#include "util/json.h"
#include "util/result.h"
#include "util/stop.h"

namespace corvella::screen {

bool screen_on(std::string_view pane);

// Turns screen help on or off for a pane.
void set_screen_on(std::string_view pane, bool on);

enum class ScreenMode { DryRun, Guide, Drive };

// The pane's screen mode; a pane without one counts as Dry run.
ScreenMode screen_mode(std::string_view pane);
void set_screen_mode(std::string_view pane, ScreenMode mode);

// The tools that follow the chat's own in a door's list: the screen tools while screen help is on
// (none yet), then suggest_note when the pane belongs to a project.
boost::json::array screen_tool_specs(std::string_view pane, std::string_view kind);

// Runs the command lines on the screen for the pane, towards `goal` (at most 200 characters), and
// gives back what happened.
boost::asio::awaitable<Result<std::string>> screen_do(std::string lines, std::string goal, std::string pane,
                                                      StopRef turn_stop, StopRef call_stop);

}  // namespace corvella::screen
