#pragma once
// The network server's routes. One fixed table of eleven entries in three groups (the phone's, the
// sync calls', the work calls'), each group with its own body limit, and the guard in front of every
// route and both fallbacks. Built once per start of the server and served unchanged on both listeners.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "remote/remote.h"
#include "util/stop.h"

namespace corvella {

enum class Route { phone_page, pair_page, pair_post, pair_preflight, ticket, socket, ping, ping_preflight, static_file, sync, work };

struct RouteMatch {
  enum class Kind { route, not_found, wrong_method, bad_segment };
  Kind kind = Kind::not_found;
  Route route = Route::phone_page;
  std::string segment;  // percent-decoded, for "/{file}", "/sync/{what}" and "/work/{what}"
  std::string allow;    // the path's methods, for a wrong method
  std::optional<std::size_t> body_limit;  // none: the handler reads the body itself
};

// Which entry takes the request; the query takes no part, HEAD goes where GET goes.
RouteMatch match_route(boost::beast::http::verb method, std::string_view target);

struct Router {
  std::shared_ptr<RemoteState> remote;
  std::string suffix;  // the tailnet's DNS suffix, read at the start; empty when unknown
};
using RouterRef = std::shared_ptr<const Router>;

RouterRef build_router(std::shared_ptr<RemoteState> remote, std::string suffix);

// Serves the router on the listener until `stop` is set: then it stops accepting, and each connection
// ends after the request it is answering (an idle one at once).
asio::awaitable<void> serve_listener(asio::ip::tcp::acceptor acceptor, RouterRef router, StopRef stop);

}  // namespace corvella
