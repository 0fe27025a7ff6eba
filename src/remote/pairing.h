#pragma once
// Pairing and the proofs of a paired device. A phone, a browser or another computer pairs by the open
// six-digit code; a browser on a paired computer pairs once by a ticket of that computer. Later
// requests prove themselves by the device cookie, the WebSocket sub-protocol entry or a bearer token.
// Only digests of device tokens are kept; codes and tickets are compared in constant time.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "remote/guard.h"
#include "remote/remote.h"
#include "util/http.h"

namespace corvella {

inline constexpr auto ticket_life = std::chrono::seconds(60);
inline constexpr unsigned code_tries = 5;

http::Headers header_list(const RequestHead& head);

// 64 lower-case hex digits from the secure random source: a device token or a ticket.
std::string new_device_token();

// A JSON text without its control characters, cut to `count` characters and trimmed; "" for anything else.
std::string clean_field(const json::value* value, std::size_t count);

// {"error": text}, with the cross-origin headers for `echo` when there is one.
Answer error_answer(const std::optional<std::string>& echo, unsigned status, std::string_view text);
// The caller holds the device-list lock. This computer's name, or the name of a record other than `id`.
bool name_taken(const sync::Cfg& list, std::string_view name, std::string_view id);
// The name, or with " (2)", " (3)" and so on when it is taken.
std::string free_name(const sync::Cfg& list, std::string name, std::string_view id);
void set_device_cookie(Answer& answer, const RequestHead& head, std::string_view token);

// POST "/pair". A page may pair only from one of our exact origins. Every failed try is answered a
// second later, with no lock held meanwhile, and one source's tries take their turns.
boost::asio::awaitable<Answer> pair_device(std::shared_ptr<RemoteState> remote, std::string suffix,
                                           std::optional<boost::asio::ip::address> peer, RequestHead head,
                                           std::string body);
Answer issue_ticket(RemoteState& remote, const RequestHead& head);
Answer answer_ping(RemoteState& remote, const RequestHead& head, std::string_view suffix);
Answer answer_preflight(RemoteState& remote, const RequestHead& head, std::string_view suffix);

// The paired device that sent the request, when it may use remote control here.
std::optional<std::string> remote_device_for_request(RemoteState& remote, const RequestHead& head);

}  // namespace corvella
