#pragma once
// The network server's routes. One fixed table of eleven entries in three groups (the phone's, the
// sync calls', the work calls'), each group with its own body limit, and the guard in front of every
// route and both fallbacks. Built once per start of the server and served unchanged on both listeners.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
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

inline constexpr std::size_t connections_per_address = 64;

// Which entry takes the request; the query takes no part, HEAD goes where GET goes.
RouteMatch match_route(boost::beast::http::verb method, std::string_view target);

// How many connections the server holds at once, in all and from one source address. Any device on the
// tailnet may connect without a token, so without a cap a few could hold every descriptor the program
// has, and its own files would fail to open.
struct Admission {
  std::size_t most = 0;              // in all
  std::size_t most_per_address = 0;  // from one source address
  std::mutex lock;
  std::size_t open = 0;
  std::map<asio::ip::address, std::size_t> by_address;

  bool take(const asio::ip::address& from);
  void give_back(const asio::ip::address& from);
};

// The cap for a descriptor limit of `limit`: that less a reserve kept for the program's own files.
std::size_t connection_cap(std::uint64_t limit);

struct Router {
  std::shared_ptr<RemoteState> remote;
  std::string suffix;  // the tailnet's DNS suffix, read at the start; empty when unknown
  std::shared_ptr<Admission> admission;  // shared by both listeners
};
using RouterRef = std::shared_ptr<const Router>;

// The connection cap comes from the descriptor limit the program runs with at this moment, unless given.
RouterRef build_router(std::shared_ptr<RemoteState> remote, std::string suffix,
                       std::optional<std::size_t> most_connections = std::nullopt);

// Serves the router on the listener until `stop` is set: then it stops accepting, and each connection
// ends after the request it is answering (an idle one at once). A connection past the router's cap is
// closed as soon as it is accepted; a request head gets 10 s once its first byte came, and one larger
// than 16 KB is answered 431.
asio::awaitable<void> serve_listener(asio::ip::tcp::acceptor acceptor, RouterRef router, StopRef stop);

}  // namespace corvella
