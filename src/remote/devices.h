#pragma once
// The Devices page's commands on the paired devices: open a pairing code, change one right of a device,
// remove a device.
#include "core/commands.h"
#include "remote/remote.h"

namespace corvella {

// Six digits from a new random UUID, the 128-bit number modulo 10^6.
std::string new_pairing_digits();

asio::awaitable<Result<json::value>> remote_code(Context& ctx);
Result<json::value> remote_may(Context& ctx);
Result<json::value> remote_forget(Context& ctx);

}  // namespace corvella
