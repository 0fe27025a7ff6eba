#pragma once
// Opening another paired computer's phone page in this computer's browser, already paired through a
// one-time ticket that the other computer issues.
#include "core/commands.h"

namespace corvella::far {

// The `remote_open` command {id}.
asio::awaitable<Result<json::value>> remote_open(Context& ctx);

}  // namespace corvella::far
