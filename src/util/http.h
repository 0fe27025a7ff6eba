#pragma once
// The one HTTP client of the program, on libcurl. Every transfer runs on the client's own thread (one
// libcurl multi handle for all of them), so a long streamed answer holds neither an event-loop thread
// nor a worker of the blocking pool. Certificates are always checked, only http and https are spoken,
// redirects are never followed (a 3xx comes back as it is) and nothing is ever logged: header values,
// keys among them, go to the server and nowhere else.
//
// Threads: `fetch` blocks its caller until the transfer has ended, so call it from the blocking pool,
// never from an event-loop thread nor from inside a body sink; `fetch_async` suspends the calling task
// instead. A body sink runs on the client's thread and must not block: every transfer waits while it
// runs.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "util/stop.h"

namespace corvella::http {

namespace asio = boost::asio;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Options {
  std::string method = "GET";
  std::string url;
  Headers headers;   // sent in this order
  std::string body;  // sent for any method but GET and HEAD
  std::chrono::milliseconds connect_timeout{15'000};
  // Nothing: the whole transfer may run for as long as the server sends.
  std::optional<std::chrono::milliseconds> total_timeout;
  // false: the proxy variables of the environment are ignored and the server is reached directly.
  bool use_proxy = true;
  // A transfer that receives nothing for this long fails as timed out.
  std::optional<std::chrono::seconds> stall_timeout;
  // true: only https is spoken, so an http address is refused.
  bool https_only = false;
  // The most body bytes taken in, whether kept or handed to a sink; one byte more ends the transfer as
  // stopped with `too_big` set. Nothing: no limit, for servers the user chose.
  std::optional<std::size_t> body_limit;
};

enum class Ending {
  complete,   // the server sent its whole answer
  failed,     // no connection, or it broke; `status` says whether an answer had begun
  timed_out,  // the connect or total time limit passed
  stopped,    // the stop handle was signalled, or the body sink refused a piece
};

// How far a transfer got towards the server.
enum class Reach {
  not_connected,  // no connection was made: no address, no route, or the connect limit passed
  refused,        // the host answered that nothing listens on the port
  connected,      // a connection was made (or reused) and the request went out on it
};

struct Response {
  long status = 0;  // 0: no answer came
  Headers headers;  // of the final answer, names as the server wrote them
  std::string body;  // the whole body, when no sink took it
  Ending ending = Ending::failed;
  std::string error;  // the library's text of a failure, never holding a header
  Reach reach = Reach::not_connected;
  bool too_big = false;  // the body grew past the options' limit, and the transfer was ended there

  bool complete() const { return ending == Ending::complete; }
  bool answered() const { return status != 0; }
  // The first header of that name, in any letter case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Gets each piece of the body as it arrives; `head` already holds the status and headers. Returning
// false ends the transfer as stopped.
using BodySink = std::function<bool(const Response& head, std::string_view bytes)>;

// Runs one transfer and waits for its end. A signal of `stop` ends it at once, wherever it stands.
Response fetch(Options options, BodySink sink = {}, StopRef stop = {});

// The same as a task step. Destroying the waiting task also ends the transfer.
asio::awaitable<Response> fetch_async(Options options, BodySink sink = {}, StopRef stop = {});

// Ends every transfer that a task on `context` waits for, and returns once the client's thread has let
// go of each: its sink and its hand-over to the task have returned. A runtime calls it once its workers
// have stopped, so that no reply lands in an io_context being destroyed.
void settle(asio::execution_context& context);

}  // namespace corvella::http
