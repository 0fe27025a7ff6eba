#pragma once
// The "/ws" route: who may open a phone's command channel, and the switch to the WebSocket protocol.
// Beast's own checks of an upgrade and a key of the right form come first; then a paired device with the
// remote right, then a page of this server or of a paired computer, by its exact origin. The token a page offers as a sub-protocol entry is
// never echoed: only "corvella" is, when offered exactly.
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "remote/guard.h"
#include "remote/remote.h"

namespace corvella {

inline constexpr std::size_t phone_message_limit = 16'777'216;

struct PhoneSocketGo {
  std::string device;
  bool corvella = false;  // the chosen sub-protocol
};
struct BeastRefuses {};  // Beast answers the upgrade itself

// The checks in their order; on the way through, the device's `seen` stamp is saved.
std::variant<BeastRefuses, Answer, PhoneSocketGo> accept_phone_socket(RemoteState& remote, const RequestHead& head,
                                                                      std::string_view suffix);

// Switches the connection (or lets Beast refuse it, when `go` is none) and runs the phone's session on it.
asio::awaitable<void> remote_socket_task(boost::beast::tcp_stream stream,
                                         boost::beast::http::request<boost::beast::http::string_body> request,
                                         std::optional<PhoneSocketGo> go, std::shared_ptr<RemoteState> remote);

}  // namespace corvella
