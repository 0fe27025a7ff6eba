#pragma once
// The local tool server: JSON-RPC over HTTP on 127.0.0.1, one endpoint per open door at "/<key>".
// Requests are answered with one JSON reply, except "tools/call", which answers with an event stream
// that says ": working", then progress on every tick while the call runs, then the call's result.
// A client that goes away while its call runs stops the call. A request is judged on its head (door,
// Host, Origin, method, declared length) before its body is read.
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "tools/tool_state.h"
#include "util/json.h"

namespace corvella::hub {

// How the server carries out tool calls. The set-up leaves these at their defaults; tests and the
// bench put in their own dispatcher, a shorter tick or fewer connections.
struct CallHooks {
  // Runs one call; empty means dispatch_tool_call. When the call's client goes away, `abandoned` is
  // signalled and nobody awaits the call any more.
  std::function<asio::awaitable<Result<json::array>>(std::string name, json::value arguments, DoorRef door,
                                                     ToolStateRef state, StopRef abandoned)>
      dispatch;
  // How often a running call reports progress; the first report comes one tick after the start.
  std::chrono::milliseconds tick{10'000};
  // The most connections served at once. A connection over it is answered 503 and closed; while as
  // many again are being answered so, any further one is closed unanswered.
  std::size_t connections = 128;
};

// Reads and drops what the client still sends, for at most `limit`, after our side is shut; closing at
// once, with bytes unread, would reset the connection and could take our answer with it. The caller keeps
// the stream alive until this ends.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the caller holds the stream
asio::awaitable<void> drain_stream(boost::beast::tcp_stream& stream, std::chrono::seconds limit);

// Listens on 127.0.0.1 at a port the system picks, sets state->port and serves on `io` from then on.
Result<> serve_tool_server(asio::io_context& io, ToolStateRef state, CallHooks hooks = {});

}  // namespace corvella::hub
