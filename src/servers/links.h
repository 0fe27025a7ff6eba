#pragma once
// Links to the user's tool servers: a program over its standard streams, one JSON message a line, or a
// service reached by one HTTP POST a message. On top of them: one live connection per server with its
// handshake done once, the server's tool list kept for the connection's life, and tool calls turned into
// text for the agent.
//
// The server's settings (program, arguments, environment, headers) are data: the program is started
// with an argument list, never a shell line, and header values never go into a failure text or a log.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "servers/tool_servers.h"
#include "util/json.h"
#include "util/oneshot.h"
#include "util/process.h"
#include "util/result.h"

namespace corvella::hub {

namespace asio = boost::asio;

using Reply = Result<json::value>;
using ToolList = Result<std::vector<json::value>>;

// One started server program.
struct StdioLink {
  std::shared_ptr<ChildProcess> child;
  std::atomic<bool> dead{false};
};

struct ConnectionState {
  std::mutex waiting_lock;
  std::map<std::uint64_t, std::shared_ptr<OneShot<Reply>>> waiting;  // requests sent over the stdio link
  std::atomic<std::uint64_t> counter{0};
  std::mutex link_lock;
  std::shared_ptr<StdioLink> link;  // set once, for a stdio server
  std::mutex session_lock;
  std::string session_id;  // the HTTP session, empty until the server names one
  std::mutex cells_lock;
  std::shared_ptr<OneShot<Result<>>> handshake;  // the first caller runs it
  std::shared_ptr<OneShot<ToolList>> tools;      // taken away again when a fetch fails
};

struct LinkLimits {
  std::chrono::milliseconds initialize{120'000};
  std::chrono::milliseconds list_page{60'000};
  std::chrono::milliseconds call{900'000};
  // A server that takes the initialized notification and never answers must not hold the handshake.
  std::chrono::milliseconds initialized_post{10'000};
};
// Tests shorten them.
LinkLimits& link_limits();

// The reply to request `id` in `message`: nothing when it is not that reply; else its result (null when
// missing) or the failure its "error" says.
std::optional<Reply> match_reply(const json::value& message, std::uint64_t id);

// The program a stdio server names: a path as it stands, else the first absolute PATH folder holding an
// executable file of that name.
std::optional<std::string> find_server_program(std::string_view command, std::string_view path_variable);

asio::awaitable<Result<ConnectionRef>> connect_tool_server(ServerHub& hub, std::string name);
asio::awaitable<Reply> server_request(ConnectionRef connection, std::string method, json::value params,
                                      std::chrono::milliseconds limit);
asio::awaitable<ToolList> list_server_tools(ServerHub& hub, std::string name);

struct CallText {
  bool failed = false;
  std::string text;
};
asio::awaitable<CallText> call_server_tool(ServerHub& hub, std::string name, std::string tool, json::value arguments);
// The agent's text of a tools/call result.
CallText call_result_text(const json::value& result);

// Ends the program and fails the waiting requests with "The server closed".
void stop_link(ConnectionState& state);
// At exit: takes every connection out of the hub and stops each; an HTTP server is told that its
// session is over (a DELETE of the session, waited for two seconds at most).
void stop_all_tool_servers(ServerHub& hub);

}  // namespace corvella::hub
