#pragma once
// The goal page's two backend commands: the commands a check may run in a folder, and one check.
#include <boost/asio.hpp>

#include "core/commands.h"
#include "util/json.h"

namespace corvella::team {

asio::awaitable<Result<json::value>> goal_commands(Context& ctx);  // {app, folder?}
asio::awaitable<Result<json::value>> goal_check(Context& ctx);     // {app, window, pane, folder?, name}

}  // namespace corvella::team
