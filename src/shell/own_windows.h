#pragma once
// The own-window commands: chat_window opens a chat in a window of its own (or brings forward the one
// that holds it), away lists what the own windows hold, keep_layout keeps the main window's arrangement.
#include "core/commands.h"

namespace corvella::own_window {

asio::awaitable<Result<json::value>> chat_window(Context& ctx);
Result<json::value> away(Context& ctx);
asio::awaitable<Result<json::value>> keep_layout(Context& ctx);

}  // namespace corvella::own_window
