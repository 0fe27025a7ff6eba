#pragma once
// The look_at_screen tool: the monitor under the pointer as a picture for the chat's model, kept in the
// pictures folder and shown as a finished "look" step; only the unchanged sentence when the screen
// looks as at the chat's last look.
#include "tools/tool_state.h"
#include "util/json.h"
#include "util/result.h"

namespace corvella::screen {

// The content list for the model, or the failure it gets. Blocks; runs on the pool for blocking work.
Result<json::array> look_at_screen(hub::ToolState& tools, const hub::ToolDoor& door, const json::value& arguments);

}  // namespace corvella::screen
