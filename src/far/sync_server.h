#pragma once
// This computer's answering side of the sync exchange: POST "/sync/{what}" from a paired computer. It
// checks the caller's token, then its sync right here, then the kind ("hello", "changes", "file",
// "poke"), and answers from the sync state; page building and file reading run on the pool for blocking
// work. It keeps nothing between requests but the caller's `sent` and a pending wake-up of the loop.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "remote/remote.h"
#include "sync/sync.h"
#include "util/http.h"
#include "util/json.h"

namespace corvella::far {

// The keys of a sync request: each a whole number from 0 up, else its default; `limit` 300 when absent,
// then 0 becomes 1 and anything above 1000 becomes 1000. Anything that is not an object has no keys.
struct SyncAsk {
  std::uint64_t since = 0, limit = 300, from = 0;
  std::string k, h;
};
SyncAsk read_sync_ask(const json::value& body);

boost::asio::awaitable<Answer> sync_server(std::shared_ptr<sync::Sync> sync, std::string what,
                                           http::Headers headers, std::string body);

// The network server's "/sync/{what}" route over that sync state.
using SyncRoute = decltype(RemoteState::sync_route);
SyncRoute sync_route(const std::shared_ptr<sync::Sync>& sync);

}  // namespace corvella::far
