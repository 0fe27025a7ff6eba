#pragma once
// The `server_set` command: the skills page's switch on one of the user's tool servers.
#include "core/commands.h"

namespace corvella::hub {

// {name, on} -> on. "Not ready" until the start-up has read the servers; see switch_tool_server.
asio::awaitable<Result<json::value>> server_set(Context& ctx);

}  // namespace corvella::hub
