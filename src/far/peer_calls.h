#pragma once
// Calls to the user's other paired computers, all through the one HTTP client with the same settings:
// a far call (POST "/work/{what}") that sorts every failure into a refusal or a failure to reach, and a
// sync call (the sync exchange and "/ticket") that gives the successful response or one sentence. Both
// send the token the other computer handed over at pairing as a bearer token, only to its Tailscale
// address, and never retry by themselves.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "far/far.h"
#include "remote/guard.h"
#include "sync/sync.h"
#include "util/http.h"

namespace corvella::far {

// The most a paired computer's answer may hold, by its kind. Whatever answers at a peer's address may be
// hostile or broken, so no answer is ever taken in without one. The serving side keeps within the same.
inline constexpr std::size_t sync_answer_bytes = 16U << 20U;  // a changes page, and every other sync call
inline constexpr std::size_t work_answer_bytes = 32U << 20U;  // an answer to "/work/{what}"

// A request to another computer: POST of the body as compact JSON with the bearer token (none when
// empty: the pairing request), no proxy, no redirect followed, 4 s to connect and 120 s for the whole
// request unless `limit` says otherwise, and an answer of at most `most` bytes.
http::Options peer_client(std::string url, std::string_view token, const json::value& body,
                          std::optional<std::chrono::milliseconds> limit = std::nullopt,
                          std::size_t most = sync_answer_bytes);

struct PeerFailure {
  enum class Kind { refusal, unreachable };
  Kind kind = Kind::refusal;
  std::string text;
  // A failure to reach only: false when the request certainly never got there.
  bool may_have_arrived = false;
};

// The paired computer of that id (never a "browser" record), copied under the device-list lock.
std::optional<sync::Peer> far_peer_by_id(sync::Sync& sync, std::string_view id);

// POST "/work/{what}" to the paired computer within `limit`; the reply's JSON value or why not.
boost::asio::awaitable<std::expected<json::value, PeerFailure>> call_far_peer(std::chrono::milliseconds limit,
                                                                              std::shared_ptr<Far> far,
                                                                              std::string peer_id, std::string what,
                                                                              json::value body);

// POST of a sync path or "/ticket" to the peer: its response when the status is 200, else one sentence.
// `limit` bounds the whole request in place of the client's own 120 s; a peer that sends nothing for 10 s
// fails it sooner. An answer past `most` bytes is cut off there and fails with a sentence.
boost::asio::awaitable<Result<http::Response>> call_sync_peer(json::value body, sync::Peer peer, std::string path,
                                                              std::optional<std::chrono::milliseconds> limit = {},
                                                              std::size_t most = sync_answer_bytes);

// The failure of an answer cut off at `most` bytes, naming the computer.
std::string too_big_text(std::string_view name, std::size_t most);

// The answer of the work and sync servers: the value as compact JSON; a status outside 100 to 999 is 200.
Answer json_reply(unsigned status, const json::value& value);

}  // namespace corvella::far
