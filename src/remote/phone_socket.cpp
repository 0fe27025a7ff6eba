/*
 * Decides whether a request may become a phone's WebSocket, then makes the switch and stays with
 * the connection until its session ends. The checks end in one of three ways: Beast is left to
 * refuse, a ready answer is sent back, or the device's id and the sub-protocol choice go on to the
 * socket task.
 */
#include "remote/phone_socket.h"

#include <algorithm>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket.hpp>

#include "remote/origins.h"
#include "remote/pairing.h"
#include "remote/phone_session.h"
#include "util/asio_frames.h"
#include "util/text.h"
#include "util/time.h"

namespace corvella {

namespace {

namespace beast = boost::beast;
namespace web = beast::http;
namespace websocket = beast::websocket;

// What Beast's accept checks before it would answer 101; anything else it refuses itself.
bool beast_would_switch(const RequestHead& head) {
  if (head.version() != 11 || head.method() != web::verb::get || head.count(web::field::host) == 0) return false;
  auto connection = head.find(web::field::connection);
  auto upgrade = head.find(web::field::upgrade);
  auto key = head.find(web::field::sec_websocket_key);
  auto version = head.find(web::field::sec_websocket_version);
  // Token lists are compared without regard to case, so "keep-alive, Upgrade" counts. The key is
  // only measured here: one that is too short passes and gets the 400 from the stricter check
  // later.
  return connection != head.end() && web::token_list{connection->value()}.exists("upgrade") &&
         upgrade != head.end() && web::token_list{upgrade->value()}.exists("websocket") && key != head.end() &&
         key->value().size() <= 24 && version != head.end() && version->value() == "13";
}

bool offers_corvella(const RequestHead& head) {
  auto [first, last] = head.equal_range(web::field::sec_websocket_protocol);
  for (auto field = first; field != last; ++field) {
    std::string_view list = field->value();
    // The bound includes the end so that an empty last entry is a valid step. In "a, corvella" the
    // comma is at 1, the second entry runs from 2 to 11, and 12 ends the loop.
    for (std::size_t at = 0; at <= list.size();) {
      std::size_t comma = std::min(list.find(',', at), list.size());
      if (trim_white_space(list.substr(at, comma - at)) == "corvella") return true;
      at = comma + 1;
    }
  }
  return false;
}

// Base64 of 16 bytes: 22 letters of the alphabet, the last of them carrying no spare bits, then "==".
bool good_key(std::string_view key) {
  if (key.size() != 24 || !key.ends_with("==")) return false;
  auto base64 = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  // 16 bytes are 128 bits: 21 letters carry 126, so the 22nd carries two and its low four must be
  // zero. That leaves the values 0, 16, 32 and 48, which are A, Q, g and w.
  return std::all_of(key.begin(), key.begin() + 22, base64) && std::string_view("AQgw").find(key[21]) != std::string_view::npos;
}

bool origin_passes(RemoteState& remote, const RequestHead& head) {
  auto origin = visible_header(head, web::field::origin);
  return origin && origin_is_ours(remote, head, *origin);
}

// The lock is held through the save, so the list cannot change under it for others who take the
// same lock.
void stamp_seen(sync::Sync& sync, std::string_view device) {
  std::lock_guard hold(sync.device_list_lock);
  for (auto& peer : sync.device_list.peers)
    if (peer.id == device) peer.seen = now_ms() / 1000;
  save_devices(sync);
}

}  // namespace

std::variant<BeastRefuses, Answer, PhoneSocketGo> accept_phone_socket(RemoteState& remote, const RequestHead& head,
                                                                      std::string_view suffix) {
  if (!beast_would_switch(head)) return BeastRefuses{};
  if (!good_key(head[web::field::sec_websocket_key]))
    return secure_answer(400, "text/plain", "That is not a WebSocket key", nullptr, suffix);
  auto device = remote_device_for_request(remote, head);
  if (!device) return secure_answer(401, "text/plain", "Pair this device first", nullptr, suffix);
  if (!origin_passes(remote, head)) return secure_answer(403, "text/plain", "Not from this page", nullptr, suffix);
  // Stamped only after every check has passed, so a refused attempt does not count as the device
  // being seen.
  stamp_seen(*remote.sync, *device);
  return PhoneSocketGo{std::move(*device), offers_corvella(head)};
}

asio::awaitable<void> remote_socket_task(beast::tcp_stream stream, web::request<web::string_body> request,
                                         std::optional<PhoneSocketGo> go, std::shared_ptr<RemoteState> remote) {
  // The TCP stream's own deadline must be off before the WebSocket layer sets its timeouts, or it
  // could cut a long session.
  stream.expires_never();
  auto socket = std::make_shared<PhoneSocket>(std::move(stream));
  socket->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  socket->read_message_max(phone_message_limit);
  const bool corvella = go && go->corvella;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  socket->set_option(websocket::stream_base::decorator([corvella](websocket::response_type& answer) {
    if (corvella) answer.set(web::field::sec_websocket_protocol, "corvella");
  }));
  // Awaited even when there is no go, because this call is what writes Beast's refusal.
  auto [failed] = co_await socket->async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (failed || !go) co_return;
  // This coroutine's frame lives as long as the session, and would otherwise keep the request's
  // memory until then.
  request = {};
  // Made before it is awaited, as every call of a coroutine that takes values must be for GCC 12.
  auto session = phone_session(std::move(socket), std::move(go->device), std::move(remote));
  co_await std::move(session);
}

}  // namespace corvella
