#pragma once
// What the Devices page shows about syncing, in one answer: this computer, the paired computers, the
// synced folders, the memory switch, the copies kept after a conflict, the chats answered elsewhere and
// a total of what syncs here. It only reads.
#include <boost/asio/awaitable.hpp>

#include "core/commands.h"
#include "sync/sync.h"

namespace corvella::sync {

// The host whose remotes count as being on GitHub.
inline constexpr std::string_view github_host = "github.com";

// The answer of sync_state; each lock is taken alone.
json::object devices_page_state(Sync& sync);

// The page command: devices_page_state on the runtime; it has no failure of its own.
asio::awaitable<Result<json::value>> sync_state(Context& ctx);

}  // namespace corvella::sync
