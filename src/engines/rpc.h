#pragma once
// A JSON-RPC connection to one agent program (the Codex app-server, or the Google agent over the Agent
// Client Protocol): one JSON object a line on its standard input and output. Our requests carry ids of
// our own and are matched to their replies in whatever order these come; the program's own requests and
// notifications go to the handler that its kind installs. Lines that are not JSON, replies nobody waits
// for and a second reply to the same id are skipped.
//
// Threads: every function may be called from any thread. The handler runs on the reader's thread, one
// message at a time, and must not wait.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime.h"
#include "util/json.h"
#include "util/oneshot.h"
#include "util/process.h"
#include "util/result.h"

namespace corvella::engines {

struct AgentSession;

inline constexpr const char* tool_closed_text = "The tool closed. Try again.";

// A failed request: the sentence, and the error reply's code when the program sent one.
struct RpcError {
  std::string text;
  std::optional<std::int64_t> code;
};
using RpcOutcome = std::expected<json::value, RpcError>;
inline constexpr std::int64_t method_not_found = -32601;

struct AgentConnection {
  std::string kind;  // "codex", "codex-key" or "gemini"
  std::shared_ptr<ChildProcess> child;
  // Where a line goes; the child's standard input unless a test puts its own in place.
  std::function<void(std::string line)> writer;
  // The program's requests and notifications, each a parsed object with a "method".
  std::function<void(AgentConnection& connection, const json::value& message)> on_message;
  // Called once when the program's output ended, after the waiting requests were failed.
  std::function<void(AgentConnection& connection)> on_close;

  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> next_id{0};
  std::mutex pending_lock;
  std::map<std::uint64_t, OneShotRef<RpcOutcome>> pending;

  // The "initialize" exchange: none before the first caller and after a failure; otherwise the
  // exchange in progress or its success.
  std::mutex init_lock;
  OneShotRef<Result<>> initialized;

  // The sessions that live on this program, by session id (Codex: the thread id).
  std::mutex sessions_lock;
  std::map<std::string, std::weak_ptr<AgentSession>, std::less<>> sessions;
  // Sessions whose turn was ended early while the program still works on it, kept until the program's
  // own end of that turn, so that what it still spends is booked even when the pane forgot them.
  std::map<std::string, std::shared_ptr<AgentSession>, std::less<>> lingering;

  // Agent Client Protocol: the one session kept aside, the last one a model listing opened. Its own
  // `connection` is left empty, since the connection holding it must not be held back by it.
  std::mutex kept_lock;
  std::shared_ptr<AgentSession> kept;

  // Agent Client Protocol: what the agent replays of a session that "session/load" opens, (role, text)
  // in arrival order, for each session id registered for it; see begin_replay.
  std::mutex replay_lock;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>> replays;

  // What must live as long as the program (a private home folder).
  std::shared_ptr<void> keep;

  ~AgentConnection();
};
using ConnectionRef = std::shared_ptr<AgentConnection>;

// Writes one message with "jsonrpc": "2.0" put first.
void rpc_write(AgentConnection& connection, json::object message);

// A notification {method, params} (no params member when `params` is nothing).
void rpc_notify(AgentConnection& connection, std::string_view method, std::optional<json::value> params);

// The answer to one of the program's requests: {id, result} or {id, error: {code, message}}.
void rpc_answer(AgentConnection& connection, const json::value& id, json::value result);
void rpc_refuse(AgentConnection& connection, const json::value& id, std::string_view message);

// Sends {id, method, params} and waits for the reply with that id, with no time limit of its own. The
// reply's result, or its error's message ("The tool returned an error" when it has no text), or "The tool
// closed. Try again." when the program's output ended before or while it waits.
asio::awaitable<Result<json::value>> rpc_request(ConnectionRef connection, std::string method, json::value params);

// The same, keeping the error reply's code beside its sentence.
asio::awaitable<RpcOutcome> rpc_call(ConnectionRef connection, std::string method, json::value params);

// The same without waiting: the reply, when it comes, is dropped.
void rpc_send(AgentConnection& connection, std::string_view method, json::value params);

// One line of the program's output.
void read_rpc_line(AgentConnection& connection, std::string_view line);

// The program's output ended: the connection is closed and every waiting request fails.
void close_rpc_connection(AgentConnection& connection);

// Starts reading the child's output into the connection.
void read_rpc_output(const ConnectionRef& connection);

// "initialize" once per connection (then "initialized" for Codex; the Agent Client Protocol has no such
// notification): a caller that comes while the exchange runs waits for it, later callers return at once,
// and after a failure the next caller runs it again.
asio::awaitable<Result<>> agent_initialize(ConnectionRef connection);

}  // namespace corvella::engines
