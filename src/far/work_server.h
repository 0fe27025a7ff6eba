#pragma once
// The working computer's side of POST "/work/{what}": a paired computer whose "work" permission is on
// starts runs here, reads their news by long poll, stops and steers them, answers their cards, looks at
// and undoes their changes, lists this computer's folders and moves pictures both ways. The network
// server checks the token and the permission and reads the body (at most `work_body_limit` bytes)
// before it hands the request on.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "far/far.h"
#include "sync/sync.h"

namespace corvella::far {

inline constexpr std::size_t work_body_limit = 33'554'432;

// A status with its JSON body: the kind's reply with 200, or {"error": text}.
using WorkReply = std::pair<unsigned, json::value>;

// "far:" + device id + ":" + pane, when both are 1 to 80 ASCII letters, digits or "-".
std::optional<std::string> far_pane_name(std::string_view device, std::string_view pane);

// The caller holds `runs_lock`. Of the ended runs (ordered by their end, then by id), those before the
// last 50 and those that ended more than 86,400 s before `now` leave the table.
void prune_ended(WorkTables& work, std::chrono::steady_clock::time_point now);

// The whole body of one request from the requester: 400 when it is not JSON, else its kind's work.
boost::asio::awaitable<WorkReply> work_route(std::shared_ptr<Far> far, std::string kind, sync::Peer requester,
                                             std::string body);

// One request whose body was read as JSON.
boost::asio::awaitable<WorkReply> far_server(std::shared_ptr<Far> far, std::string kind, json::value body,
                                             sync::Peer requester);

}  // namespace corvella::far
