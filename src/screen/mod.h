#pragma once
// Screen access: whether a pane lets a model see and act on the screen, and the screen tools that such
// a pane's agents are offered, the real mouse and keyboard that act on it, the run of a block of command
// lines and the watch over the user's own input while it drives.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "screen/gate.h"
#include "screen/hands.h"
#include "screen/language.h"
#include "screen/screen_do.h"
#include "screen/state.h"
#include "screen/task.h"
#include "screen/watch.h"
#include "util/json.h"
#include "util/result.h"
#include "util/stop.h"

namespace corvella::screen {

// One screen tool's definition: the catalogue's form, with {"readOnlyHint": true} for a tool that only
// reads and {"readOnlyHint": false, "destructiveHint": true} for one that may change things.
json::object screen_tool_def(std::string_view name, std::string_view description, json::object properties,
                             const std::vector<std::string>& required, bool read_only);

// The tools that follow the chat's own in a door's list: while screen help is on look_at_screen (not
// for a Gemini session) and screen_do, then suggest_note when the pane belongs to a project.
boost::json::array screen_tool_specs(std::string_view pane, std::string_view kind);

// The real mouse and keyboard of an X11 session, for one pass; keys it left down go up when it is
// dropped. A hidden run never gets one.
Result<std::unique_ptr<ScreenHands>> build_real_hands();

// Opens a link, one of the user's folders or an app of the app menu by name; starts nothing else.
Result<> resolve_open_target(std::string_view target);

}  // namespace corvella::screen
