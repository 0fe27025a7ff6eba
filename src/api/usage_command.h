#pragma once
// The "usage" command: what the Usage and keys page shows below the three plans, in one answer.
#include "core/commands.h"

namespace corvella {

// {month: this month's ledger rows, keys: the saved keys' ends, claudeKey, backup: {auto, caps}}. Only
// reads; each part is its own read of the store.
asio::awaitable<Result<json::value>> usage_command(Context& ctx);

}  // namespace corvella
