#pragma once
// One phone's WebSocket, the server side for its whole life: the connection in the remote state's table,
// the phone's calls read one text message each and answered once each, and one writer that sends the
// replies and every push in the order queued. "sync" and "run" are answered in the order they came;
// every other call runs as a task of its own and is answered when it finishes.
//
// The Beast stream takes one read and one write at a time: the reader and the writer run on the
// connection's strand, and only there touch the stream.
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "remote/remote.h"

namespace corvella {

using PhoneSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// {"id": id, "ok": value} or {"id": id, "err": text}, compact.
std::string reply_text(const json::value& id, const Result<json::value>& result);

// Runs the session until the phone goes, the link fails or the connection's end signal is set.
asio::awaitable<void> phone_session(std::shared_ptr<PhoneSocket> socket, std::string device,
                                    std::shared_ptr<RemoteState> remote);

}  // namespace corvella
