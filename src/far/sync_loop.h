#pragma once
// The asking side of syncing: one loop that, while the network server listens, runs a pass every 20 s
// or at once when woken. A pass scans this computer's files, then visits each paired computer that may
// sync in turn: hello, its numbered changes page by page from its cursor, taken in a batch of pages at
// a time with their files fetched, then the files still missing here; each visit's outcome is kept in
// that computer's record of the device list.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "sync/sync.h"
#include "util/json.h"

namespace corvella::far {

// The records that the visits of one pass changed, as the pass found them; the device list is written
// once at the pass's end, when they differ.
struct PassWrites {
  std::map<std::string, sync::Peer, std::less<>> before;  // by id
};

// What the loop keeps from pass to pass: when a pass last wrote the device list.
struct PassMemory {
  std::int64_t devices_written_ms = 0;
};

// One pass: "sync" {"running": true}, the scan, the visits, one write of the device list when they
// changed it (when only the visits' times changed, at most once a minute), a poke of the others when
// something came in, "sync" {"running": false}.
boost::asio::awaitable<void> sync_pass(std::shared_ptr<sync::Sync> sync,
                                       std::shared_ptr<PassMemory> memory = std::make_shared<PassMemory>());

// One visit to a copy of a paired computer's record; gives how many entries its pages took in. The
// stored record, found again by id, takes the outcome: `ok`, `get` and `name` at hello, `cursor` after
// each batch of pages, `err` at a failure, and `last`, `err` "" and `get` 0 when the visit runs to its end;
// the device list is written once, at the visit's end, when the record changed.
boost::asio::awaitable<std::uint64_t> visit_peer(std::shared_ptr<sync::Sync> sync, sync::Peer peer);

// The chats that `peer` answers now, from its hello's "busy" (nothing when the hello failed), into the
// busy-elsewhere table; "sync-busy" {chat: computer name} goes out only when the table changed.
void set_peer_busy(sync::Sync& sync, const sync::Peer& peer, const json::value* busy);

// Asks the computer for a pass, giving up after 4 s; what comes back is not looked at.
boost::asio::awaitable<void> poke_peer(sync::Peer peer);

}  // namespace corvella::far
