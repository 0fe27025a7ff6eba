#pragma once
// The answers of the network server and the one guard in front of its routes. Every page, text or JSON
// answer goes through secure_answer, which puts the same security headers on each; the guard lets a
// request through only from this computer or the user's Tailscale network, and only with a Host that
// names one of the user's own devices.
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace corvella {

namespace beast_http = boost::beast::http;
using Answer = beast_http::response<beast_http::string_body>;
using RequestHead = beast_http::request_header<>;

// The request host, and the exact origins (this server's own and the paired computers' pages) that the
// phone page may also call; each is allowed with its WebSocket form too.
struct ConnectSource {
  std::optional<std::string> host;
  std::vector<std::string> origins;
};

// True for an IPv4 address in 100.64.0.0/10.
bool is_tailscale_v4(const boost::asio::ip::address& address);

// The tailnet's DNS suffix ("example.ts.net", without a leading dot) is `suffix`; empty when Tailscale
// gave none, and then no name counts as under it.
Answer secure_answer(unsigned status, std::string_view content_type, std::string body,
                     const ConnectSource* connect, std::string_view suffix);
Answer json_answer(unsigned status, const json::value& value);

// A name or address of the user's own devices on any port: good enough for a Host, never for a page.
bool allowed_origin(std::string_view origin, std::string_view suffix);
std::optional<std::string> request_host(const RequestHead& head);
// The cross-origin headers for `origin`, which the caller has found to be a page of ours.
void add_cors(Answer& answer, std::string_view origin);

// The guard's two checks: the connection's peer, then the Host. Nothing when the request may go on,
// else the refusal.
bool peer_allowed(const std::optional<boost::asio::ip::address>& peer);
std::optional<Answer> network_guard(const RequestHead& head, const std::optional<boost::asio::ip::address>& peer,
                                    std::string_view suffix);

// The first value of a header when each of its bytes is printable ASCII or a tab.
std::optional<std::string_view> visible_header(const RequestHead& head, beast_http::field name);

}  // namespace corvella
