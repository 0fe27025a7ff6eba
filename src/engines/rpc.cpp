/*
 * Pairs requests written to an agent program with the replies read from it. send_request files a
 * one-shot waiter under a new id and writes the line; the reader's thread passes each incoming
 * line to read_rpc_line, and read_reply takes the waiter out by id and sets it. When the output
 * ends, close_rpc_connection fails whatever still waits, so no caller hangs on a program that is
 * gone. agent_initialize runs on top of this and lets concurrent callers share one exchange.
 */
#include "engines/rpc.h"

#include "shell/config.h"

namespace corvella::engines {

// Dropping the last reference ends the program and the processes it started.
AgentConnection::~AgentConnection() {
  if (child) child->kill_tree();
}

void rpc_write(AgentConnection& c, json::object message) {
  json::object out;
  out.reserve(message.size() + 1);
  out["jsonrpc"] = "2.0";
  // emplace does not replace a member that exists, so a "jsonrpc" inside the message cannot
  // override the one set above.
  for (auto& member : message) out.emplace(member.key(), std::move(member.value()));
  std::string line = to_json(out);
  if (c.writer) c.writer(std::move(line));
  else if (c.child) c.child->write_line(std::move(line));
}

void rpc_notify(AgentConnection& c, std::string_view method, std::optional<json::value> params) {
  json::object m{{"method", method}};
  if (params) m["params"] = std::move(*params);
  rpc_write(c, std::move(m));
}

void rpc_answer(AgentConnection& c, const json::value& id, json::value result) {
  json::object m;
  m["id"] = id;
  m["result"] = std::move(result);
  rpc_write(c, std::move(m));
}

void rpc_refuse(AgentConnection& c, const json::value& id, std::string_view message) {
  rpc_write(c, json::object{{"id", id}, {"error", json::object{{"code", -32601}, {"message", message}}}});
}

namespace {

// The waiter is filed before the line is written, because the reply may arrive on the reader's
// thread at once and would find nobody waiting. The counter is raised before use, so ids start at
// 1.
OneShotRef<RpcOutcome> send_request(AgentConnection& c, std::string_view method, json::value params) {
  auto waiter = make_one_shot<RpcOutcome>();
  std::uint64_t id = ++c.next_id;
  {
    std::lock_guard hold(c.pending_lock);
    c.pending.emplace(id, waiter);
  }
  // Closed after the waiter was filed: the close may have emptied the table before it.
  if (c.closed) {
    std::lock_guard hold(c.pending_lock);
    c.pending.erase(id);
    waiter->set(std::unexpected(RpcError{tool_closed_text, std::nullopt}));
    return waiter;
  }
  rpc_write(c, json::object{{"id", id}, {"method", method}, {"params", std::move(params)}});
  return waiter;
}

void read_reply(AgentConnection& c, const json::value& message) {
  const json::value* id = member(message, "id");
  if (!id || !id->is_number()) return;
  auto n = number_of(*id);
  // Only whole numbers from 1 up can be our ids: 3.0 passes as 3, while 2.5 casts to 2, differs
  // and is skipped.
  if (!n || *n < 1 || *n != static_cast<double>(static_cast<std::uint64_t>(*n))) return;
  OneShotRef<RpcOutcome> waiter;
  {
    std::lock_guard hold(c.pending_lock);
    auto it = c.pending.find(static_cast<std::uint64_t>(*n));
    if (it == c.pending.end()) return;  // nobody waits: an unknown id, or a second reply
    waiter = it->second;
    // Taken out under the lock, so a second reply to this id finds nothing; the waiter is set
    // after the lock is released.
    c.pending.erase(it);
  }
  // An "error" member that is null counts as no error, and the result is used.
  if (const json::value* error = member(message, "error"); error && !error->is_null()) {
    auto text = text_member(*error, "message");
    std::optional<std::int64_t> code;
    if (const json::value* c = member(*error, "code"); c && c->is_int64()) code = c->get_int64();
    waiter->set(std::unexpected(RpcError{text && !text->empty() ? std::string(*text) : "The tool returned an error", code}));
    return;
  }
  const json::value* result = member(message, "result");
  // A reply with neither error nor result still ends the wait, with null.
  waiter->set(result ? *result : json::value(nullptr));
}

}  // namespace

asio::awaitable<RpcOutcome> rpc_call(ConnectionRef c, std::string method, json::value params) {
  if (c->closed) co_return std::unexpected(RpcError{tool_closed_text, std::nullopt});
  auto waiter = send_request(*c, method, std::move(params));
  auto waiting = OneShot<RpcOutcome>::wait(waiter);
  auto got = co_await std::move(waiting);
  if (!got) co_return std::unexpected(RpcError{tool_closed_text, std::nullopt});
  co_return std::move(*got);
}

asio::awaitable<Result<json::value>> rpc_request(ConnectionRef c, std::string method, json::value params) {
  auto calling = rpc_call(std::move(c), std::move(method), std::move(params));
  auto got = co_await std::move(calling);
  if (!got) co_return fail(std::move(got.error().text));
  co_return std::move(*got);
}

void rpc_send(AgentConnection& c, std::string_view method, json::value params) {
  if (c.closed) return;
  // The waiter stays in the table until a reply or the close takes it out; its outcome is then
  // dropped.
  send_request(c, method, std::move(params));
}

void read_rpc_line(AgentConnection& c, std::string_view line) {
  auto message = parse_json(line);
  if (!message || !message->is_object()) return;
  // Tested before the id, because the program numbers its own requests too: its request 1 must not
  // be taken for the reply to ours.
  if (member(*message, "method")) {
    if (c.on_message) c.on_message(c, *message);
    return;
  }
  read_reply(c, *message);
}

void close_rpc_connection(AgentConnection& c) {
  // Only the first caller goes on. The flag is raised before the table is emptied, so a request
  // filed after the swap sees it in send_request and fails there instead of waiting forever.
  if (c.closed.exchange(true)) return;
  std::map<std::uint64_t, OneShotRef<RpcOutcome>> pending;
  {
    std::lock_guard hold(c.pending_lock);
    pending.swap(c.pending);
  }
  for (auto& [id, waiter] : pending) waiter->set(std::unexpected(RpcError{tool_closed_text, std::nullopt}));
  if (c.on_close) c.on_close(c);
}

void read_rpc_output(const ConnectionRef& connection) {
  // The reading callbacks hold only a weak reference: a strong one would let the child's reader
  // keep alive the connection that owns the child, and the destructor would not run.
  std::weak_ptr<AgentConnection> weak = connection;
  connection->child->read_lines(
      [weak](std::string_view line) {
        if (auto c = weak.lock()) read_rpc_line(*c, line);
      },
      [weak] {
        if (auto c = weak.lock()) close_rpc_connection(*c);
      });
}

namespace {

json::value initialize_params(std::string_view kind) {
  if (kind == "gemini") {
    // The agent's file and terminal requests are not answered, so they are not offered.
    return json::object{{"protocolVersion", 1},
                        {"clientCapabilities", json::object{{"fs", json::object{{"readTextFile", false}, {"writeTextFile", false}}},
                                                            {"terminal", false}}}};
  }
  return json::object{
      {"clientInfo", json::object{{"name", "corvella"}, {"title", "Corvella"}, {"version", config::version}}},
      {"capabilities", json::object{}}};
}

}  // namespace

// The first caller files `mine` and runs the exchange; others find it as `theirs` and wait for its
// outcome. The lock covers only that choice and is not held across a wait.
asio::awaitable<Result<>> agent_initialize(ConnectionRef c) {
  OneShotRef<Result<>> mine, theirs;
  {
    std::lock_guard hold(c->init_lock);
    if (c->initialized) theirs = c->initialized;
    else c->initialized = mine = make_one_shot<Result<>>();
  }
  if (theirs) {
    auto waiting = OneShot<Result<>>::wait(theirs);
    auto got = co_await std::move(waiting);
    co_return got ? *got : Result<>(fail(tool_closed_text));
  }
  auto asking = rpc_request(c, "initialize", initialize_params(c->kind));
  auto answer = co_await std::move(asking);
  Result<> outcome;
  if (!answer) {
    outcome = fail(answer.error());
    std::lock_guard hold(c->init_lock);
    // Cleared before `mine` is set: those already waiting get this failure, and whoever comes
    // after the reset starts a new exchange.
    if (c->initialized == mine) c->initialized.reset();  // the next caller tries again
  } else if (c->kind != "gemini") {
    // Sent before `mine` is set, so no waiting caller can write a request ahead of it.
    rpc_notify(*c, "initialized", std::nullopt);
  }
  mine->set(outcome);
  co_return outcome;
}

}  // namespace corvella::engines
