#pragma once
// The note tool: a model suggests one line for the shared notes of the chat's project, the user sees
// it on a note card, and only a yes writes it into projects.json.
#include <string>
#include <string_view>

#include <boost/asio.hpp>

#include "tools/run_tool.h"
#include "util/result.h"

namespace corvella::tools {

// The note as one line: white space folded to single spaces, leading bullets ("*", "-", "•") dropped,
// at most 300 characters.
Result<std::string> clean_note(std::string_view text);

asio::awaitable<ToolResult> suggest_note(json::value arguments, hub::ToolStateRef tools, hub::DoorRef door,
                                         hub::TurnRef turn, StopRef stop);

}  // namespace corvella::tools
