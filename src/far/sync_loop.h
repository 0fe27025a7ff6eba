#pragma once
// The asking side of syncing: one loop that, while the network server listens, runs a pass every 20 s
// or at once when woken. A pass scans this computer's files, then visits each paired computer that may
// sync in turn: hello, its numbered changes page by page from its cursor, taken in a batch of pages at
// a time with their files fetched, then the files still missing here; each visit's outcome is kept in
// that computer's record of the device list.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "sync/sync.h"
#include "util/json.h"

namespace corvella::far {

// One pass: "sync" {"running": true}, the scan, the visits, a poke of the others when something came
// in, "sync" {"running": false}.
boost::asio::awaitable<void> sync_pass(std::shared_ptr<sync::Sync> sync);

// One visit to a copy of a paired computer's record; gives how many entries its pages took in. The
// stored record, found again by id, takes the outcome: `ok`, `get` and `name` at hello, `cursor` after
// each batch of pages, `err` at a failure, and `last`, `err` "" and `get` 0 when the visit runs to its end.
boost::asio::awaitable<std::uint64_t> visit_peer(std::shared_ptr<sync::Sync> sync, sync::Peer peer);

// The chats that `peer` answers now, from its hello's "busy" (nothing when the hello failed), into the
// busy-elsewhere table; "sync-busy" {chat: computer name} goes out only when the table changed.
void set_peer_busy(sync::Sync& sync, const sync::Peer& peer, const json::value* busy);

// Asks the computer for a pass, giving up after 4 s; what comes back is not looked at.
boost::asio::awaitable<void> poke_peer(sync::Peer peer);

}  // namespace corvella::far
