#pragma once
// The commands page's two commands: the folder's command list, and the whole list saved as the user
// edited it. Both take a folder that the user picked.
#include <boost/asio.hpp>

#include "core/commands.h"
#include "util/json.h"

namespace corvella::rules {

asio::awaitable<Result<json::value>> commands_get(Context& ctx);  // {app, folder?}
asio::awaitable<Result<json::value>> commands_set(Context& ctx);  // {app, folder?, list}

}  // namespace corvella::rules
