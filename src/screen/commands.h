#pragma once
// The pages' commands of screen help: read and switch a pane's screen state.
#include "core/commands.h"

namespace corvella::screen {

// The dispatcher's reading of screen_set's `mode`: a text other than "dry", "guide" or "drive" is the
// reader's unknown-variant sentence; any other type is left to the text reader.
Result<> check_mode(const json::value& v);

// screen_get {pane}: the pane JSON, the entry made when needed.
Result<json::value> screen_get(Context& ctx);
// screen_set {pane, on, mode}: the pane JSON after the switch.
Result<json::value> screen_set(Context& ctx);
// screen_spoken {pane, text}: the screen command done at once, run on the pool for blocking work.
asio::awaitable<Result<json::value>> screen_spoken(Context& ctx);

}  // namespace corvella::screen
