#pragma once
// Who carries out one tool call that came through a door: the checklist, the picture tool and the
// browser tools are done here while the pane's answer runs; everything else goes to the agent tools'
// call runner. The outcome is the call's content blocks, or one failure text.
#include <string>

#include "tools/tool_state.h"
#include "util/json.h"

namespace corvella::hub {

// `abandoned`, when given, is signalled once the agent gave the call up.
asio::awaitable<Result<json::array>> dispatch_tool_call(std::string name, json::value arguments, DoorRef door,
                                                        ToolStateRef state, StopRef abandoned = nullptr);

// The door's tool list for "tools/list".
json::array door_tool_list(ToolState& state, const ToolDoor& door);

}  // namespace corvella::hub
