#pragma once
// Which web pages may drive the phone channel (the socket, "/pair" and "/ping"): only exact origins,
// scheme, host and port. A cookie's site ignores ports, so a page of any other server on the same
// address would otherwise ride the paired cookie. The list is this server's own origins and each paired
// computer's own page, as that computer said it in its pairing and its hellos.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/guard.h"
#include "remote/remote.h"

namespace corvella {

// "http://127.0.0.1:8797", "http://localhost:8797", then the running server's Tailscale http address
// and its https name when Serve gave one.
std::vector<std::string> own_origins(RemoteState& remote);
// The pages of the paired computers, in list order, each once.
std::vector<std::string> computer_origins(sync::Sync& sync);
// Both lists: what the phone page may connect to.
std::vector<std::string> page_origins(RemoteState& remote);

// The request's Origin names a page that may use the channel: one of page_origins, or this server by
// the very address the request came in on ("http://" + Host).
bool origin_is_ours(RemoteState& remote, const RequestHead& head, std::string_view origin);

// What a computer may give as its own pages: "http://<address in 100.64.0.0/10>:8797" and
// "https://<a lower-case DNS name>:8443"; anything else is dropped.
std::vector<std::string> learned_pages(const json::value* http, const json::value* https);
// {"http", "https"} of this computer's pages as it tells them to the others; none while it serves
// nothing.
json::object pages_to_tell(RemoteState& remote);
// The same through the application that the sync state belongs to; none without one.
json::object pages_to_tell(sync::Sync& sync);

}  // namespace corvella
