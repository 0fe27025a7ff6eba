#include "remote/phone_socket.h"

#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket.hpp>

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
  return connection != head.end() && web::token_list{connection->value()}.exists("upgrade") &&
         upgrade != head.end() && web::token_list{upgrade->value()}.exists("websocket") && key != head.end() &&
         key->value().size() <= 24 && version != head.end() && version->value() == "13";
}

bool offers_corvella(const RequestHead& head) {
  auto [first, last] = head.equal_range(web::field::sec_websocket_protocol);
  for (auto field = first; field != last; ++field) {
    std::string_view list = field->value();
    for (std::size_t at = 0; at <= list.size();) {
      std::size_t comma = std::min(list.find(',', at), list.size());
      if (trim_white_space(list.substr(at, comma - at)) == "corvella") return true;
      at = comma + 1;
    }
  }
  return false;
}

bool origin_passes(const RequestHead& head, std::string_view suffix) {
  auto origin = visible_header(head, web::field::origin);
  if (!origin) return false;
  std::string_view after;
  if (auto scheme = origin->find("://"); scheme != std::string_view::npos) {
    after = origin->substr(scheme + 3);
    after = after.substr(0, after.find("://"));
  }
  auto host = request_host(head);
  if (host && *host == after) return true;
  return allowed_origin(*origin, suffix);
}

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
  auto device = remote_device_for_request(remote, head);
  if (!device) return secure_answer(401, "text/plain", "Pair this device first", nullptr, suffix);
  if (!origin_passes(head, suffix)) return secure_answer(403, "text/plain", "Not from this page", nullptr, suffix);
  stamp_seen(*remote.sync, *device);
  return PhoneSocketGo{std::move(*device), offers_corvella(head)};
}

asio::awaitable<void> remote_socket_task(beast::tcp_stream stream, web::request<web::string_body> request,
                                         std::optional<PhoneSocketGo> go, std::shared_ptr<RemoteState> remote) {
  stream.expires_never();
  auto socket = std::make_shared<PhoneSocket>(std::move(stream));
  socket->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  socket->read_message_max(phone_message_limit);
  const bool corvella = go && go->corvella;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  socket->set_option(websocket::stream_base::decorator([corvella](websocket::response_type& answer) {
    if (corvella) answer.set(web::field::sec_websocket_protocol, "corvella");
  }));
  auto [failed] = co_await socket->async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (failed || !go) co_return;
  request = {};
  // Made before it is awaited, as every call of a coroutine that takes values must be for GCC 12.
  auto session = phone_session(std::move(socket), std::move(go->device), std::move(remote));
  co_await std::move(session);
}

}  // namespace corvella
