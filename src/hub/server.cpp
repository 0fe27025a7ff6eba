#include "hub/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "hub/dispatch.h"
#include "screen/mod.h"
#include "util/oneshot.h"
#include "util/text.h"

namespace corvella::hub {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t body_limit = 4'000'000;
constexpr std::size_t head_limit = std::size_t{16} * 1024;
constexpr auto idle_limit = std::chrono::seconds(60);
// How long the body of a refused request may go on arriving, dropped as it comes, so that the client
// reads our answer rather than a reset; a client turned away at the door gets less.
constexpr auto drain_limit = std::chrono::seconds(5);
constexpr auto busy_drain_limit = std::chrono::seconds(1);
constexpr std::size_t frame_room = 8;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

using Request = http::request<http::string_body>;
using Reply = http::response<http::string_body>;
// Event-stream frames from a call to its connection; `true` marks the last one.
using Frames = asio::experimental::concurrent_channel<void(error_code, std::string, bool)>;

struct Server {
  Server(ToolStateRef s, CallHooks h, asio::io_context::executor_type e)
      : state(std::move(s)), hooks(std::move(h)), io(std::move(e)) {}
  ToolStateRef state;
  CallHooks hooks;
  asio::io_context::executor_type io;
  // The connections served now, and those being turned away with a 503.
  mutable std::atomic<std::size_t> serving{0}, turning_away{0};
};
using ServerRef = std::shared_ptr<const Server>;

// A place among at most so many, given back when the slot goes.
class Slot {
 public:
  static std::optional<Slot> take(std::atomic<std::size_t>& count, std::size_t most) {
    if (count.fetch_add(1) >= most) {
      count.fetch_sub(1);
      return std::nullopt;
    }
    return Slot(count);
  }
  Slot(Slot&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (count_) count_->fetch_sub(1);
  }

 private:
  explicit Slot(std::atomic<std::size_t>& count) : count_(&count) {}
  std::atomic<std::size_t>* count_;
};

// One client's connection, shared by the tasks that read and write it.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;  // bytes read and not yet used
};
using ConnectionRef = std::shared_ptr<Connection>;

// A "tools/call" that passed every check.
struct Call {
  json::value id;
  std::string name;
  json::value arguments;
  std::optional<json::value> token;  // the progress token
  DoorRef door;
};

// What the endpoint answers: a reply, or the start of a call's stream.
struct Answer {
  http::status status = http::status::ok;
  std::string body;
  std::optional<Call> call;
};

// The door key of a path of exactly one segment, percent-decoded; the query, if any, is not looked at.
std::optional<std::string> door_key_of(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (target.size() < 2 || target[0] != '/') return std::nullopt;
  target.remove_prefix(1);
  if (target.find('/') != std::string_view::npos) return std::nullopt;
  std::string key;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      key += target[i];
      continue;
    }
    if (i + 2 >= target.size()) return std::nullopt;
    int high = hex_value(target[i + 1]), low = hex_value(target[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    key += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return key;
}

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first Host header's value exactly as it came (the parser would trim it), counted only when each
// byte is printable ASCII or a tab; `head` is the request line and headers up to the empty line.
std::optional<std::string> raw_host(std::string_view head) {
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    std::size_t start = at + 2;
    std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(start, end - start);
    at = end;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !same_letters(line.substr(0, colon), "host")) continue;
    // A value folded onto the next line is no plain value.
    if (end + 2 < head.size() && (head[end + 2] == ' ' || head[end + 2] == '\t')) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    for (char c : value) {
      auto byte = static_cast<unsigned char>(c);
      if (byte != '\t' && (byte < 32 || byte > 126)) return std::nullopt;
    }
    return std::string(value);
  }
  return std::nullopt;
}

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  if (what.empty()) return text;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

std::string reply_text(const json::value& id, std::string_view kind, json::value content) {
  return to_json(json::object{{"jsonrpc", "2.0"}, {"id", id}, {kind, std::move(content)}});
}

// What the head alone decides, before a byte of the body is read: the door the request may use, or the
// answer that refuses it. The checks run in this order; the first that fails decides.
std::variant<DoorRef, http::status> gate(const Server& server, const http::request_parser<http::string_body>& head,
                                         const std::optional<std::string>& host) {
  const auto& req = head.get();
  auto key = door_key_of(req.target());
  if (!key) return http::status::not_found;
  auto& state = *server.state;
  DoorRef door = find_door(state, *key);
  if (!door || !host || *host != "127.0.0.1:" + std::to_string(state.port)) return http::status::forbidden;
  if (req.find(http::field::origin) != req.end()) return http::status::forbidden;
  if (req.method() == http::verb::delete_) return http::status::ok;
  if (req.method() != http::verb::post) return http::status::method_not_allowed;
  // A chunked body is held to the same limit while it is read.
  if (auto length = head.content_length(); length && *length > body_limit) return http::status::payload_too_large;
  return door;
}

// The answer to a request that passed the gate, from its body.
Answer endpoint(const Server& server, const DoorRef& door, const Request& req) {
  auto body = parse_json(req.body());
  if (!body || !body->is_object()) return {.status = http::status::bad_request};
  const json::value* id = member(*body, "id");
  if (!id || id->is_null()) return {.status = http::status::accepted};
  std::string_view method = text_member(*body, "method").value_or("");
  const json::value* given = member(*body, "params");
  json::value params = given ? *given : json::value();

  if (method == "ping") return {.body = reply_text(*id, "result", json::object())};
  if (method == "initialize") {
    const json::value* asked = member(params, "protocolVersion");
    return {.body = reply_text(*id, "result",
                               json::object{{"protocolVersion", asked ? *asked : json::value("2025-06-18")},
                                            {"capabilities", {{"tools", json::object()}}},
                                            {"serverInfo", {{"name", "corvella"}, {"version", "0.4.0"}}}})};
  }
  if (method == "tools/list") {
    return {.body = reply_text(*id, "result", json::object{{"tools", door_tool_list(*server.state, *door)}})};
  }
  if (method == "tools/call") {
    Call call{.id = *id, .name = std::string(text_member(params, "name").value_or("")), .door = door};
    const json::value* arguments = member(params, "arguments");
    call.arguments = arguments ? *arguments : json::value(json::object());
    error_code ec;
    if (const json::value* token = params.find_pointer("/_meta/progressToken", ec)) call.token = *token;
    return {.call = std::move(call)};
  }
  return {.body = reply_text(*id, "error", json::object{{"code", -32601}, {"message", "Not available"}})};
}

using Dispatcher = decltype(CallHooks::dispatch);

// A call's frames on their way to its connection, and whether the connection went away.
struct CallLink {
  explicit CallLink(const asio::any_io_executor& ex) : frames(ex, frame_room) {}
  Frames frames;
  OneShotRef<bool> gone = make_one_shot<bool>();
};
using LinkRef = std::shared_ptr<CallLink>;

asio::awaitable<void> run_dispatch(Dispatcher dispatch, Call call, ToolStateRef state, StopRef abandoned,
                                   OneShotRef<Result<json::array>> outcome) {
  Result<json::array> result = fail("The tool call failed.");
  try {
    result = co_await dispatch(std::move(call.name), std::move(call.arguments), std::move(call.door),
                               std::move(state), std::move(abandoned));
  } catch (const std::exception& e) {
    result = fail(e.what());
  } catch (...) {
  }
  outcome->set(std::move(result));
}

std::string progress_frame(const std::optional<json::value>& token, std::uint64_t count) {
  if (!token) return ": waiting\n\n";
  json::object params{{"progressToken", *token}, {"progress", count}};
  return "data: " +
         to_json(json::object{
             {"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", std::move(params)}}) +
         "\n\n";
}

std::string result_frame(const Call& call, const Result<json::array>& outcome) {
  json::object result;
  if (outcome) {
    result["content"] = *outcome;
    result["isError"] = false;
  } else {
    // The agent is told paths inside its own folder, never where that folder is.
    std::string text = replace_all(outcome.error(), lossy_utf8(call.door->work_folder.string()), ".");
    json::array content;
    content.emplace_back(json::object{{"type", "text"}, {"text", std::move(text)}});
    result["content"] = std::move(content);
    result["isError"] = true;
  }
  return "event: message\ndata: " + reply_text(call.id, "result", std::move(result)) + "\n\n";
}

// A call that is still running once its first frame is out: a progress frame on every tick from
// `next` on (dropped when the queue is full), then the result. When the connection goes away the
// dispatcher is told through its stop handle and nobody waits for it any more; it owns everything it
// uses.
asio::awaitable<void> run_call(Call call, LinkRef link, ServerRef server, OneShotRef<Result<json::array>> outcome,
                               std::shared_ptr<StopHandle> abandoned, std::chrono::steady_clock::time_point next) {
  // Built here: g++ 12 miscompiles an initializer list inside a co_await expression.
  const std::vector<std::shared_ptr<Ready>> wake{outcome, link->gone};
  const auto tick = std::max(server->hooks.tick, std::chrono::milliseconds(1));
  std::uint64_t count = 0;
  for (;;) {
    if (link->gone->ready()) {
      abandoned->signal();
      co_return;
    }
    if (outcome->ready()) break;
    auto now = std::chrono::steady_clock::now();
    if (now < next) {
      co_await first_ready(wake, std::chrono::ceil<std::chrono::milliseconds>(next - now));
      continue;
    }
    // Ticks missed while this task could not run come one after another.
    next += tick;
    link->frames.try_send(error_code{}, progress_frame(call.token, ++count), false);
  }
  co_await link->frames.async_send(error_code{}, result_frame(call, *outcome->peek()), true, tuple);
}

// A frame as it goes on the wire: a chunk of its own when the body is chunked.
void add_frame(std::string& out, std::string_view frame, bool chunked) {
  if (chunked) {
    char size[20];
    out.append(size, std::snprintf(size, sizeof size, "%zx\r\n", frame.size()));
  }
  out += frame;
  if (chunked) out += "\r\n";
}

// Writes the frames as they come, those already waiting in one go, then ends the body; false when the
// stream did not end whole.
asio::awaitable<bool> write_frames(ConnectionRef conn, LinkRef link, bool chunked) {
  for (bool last = false; !last;) {
    auto [ec, frame, end] = co_await link->frames.async_receive(tuple);
    if (ec) co_return false;
    std::string out;
    add_frame(out, frame, chunked);
    last = end;
    while (!last && link->frames.try_receive([&](error_code e, std::string_view more, bool more_end) {
      if (e) return;
      add_frame(out, more, chunked);
      last = more_end;
    })) {
    }
    if (last && chunked) out += "0\r\n\r\n";
    auto [failed, n] = co_await asio::async_write(conn->stream.socket(), asio::buffer(out), tuple);
    if (failed) co_return false;
  }
  co_return true;
}

// Ends when the client closes its side or the connection fails. Bytes that come meanwhile are kept for
// the next request, up to one request's worth.
asio::awaitable<void> watch_close(ConnectionRef conn) {
  while (conn->buffer.size() < head_limit + body_limit) {
    auto [ec, n] = co_await conn->stream.socket().async_read_some(conn->buffer.prepare(4096), tuple);
    if (ec) co_return;
    conn->buffer.commit(n);
  }
}

// Answers a "tools/call" with its event stream; true when the connection can take another request.
// The dispatcher starts as a task of its own on the connection's strand, and after its first step
// ": working" goes out with the head. A call that has ended by then is answered in that one write; one
// that has not gets a task that ticks, and the client is watched until the result is out.
asio::awaitable<bool> stream_call(ConnectionRef conn, unsigned version, bool keep_alive, Call call,
                                  ServerRef server) {
  // A call may run for hours; only a failed or closed connection ends its stream.
  conn->stream.expires_never();
  bool chunked = version >= 11;
  http::response<http::empty_body> head{http::status::ok, version};
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-cache");
  head.keep_alive(chunked && keep_alive);
  head.chunked(chunked);
  std::ostringstream head_text;
  head_text << head.base();

  auto ex = conn->stream.get_executor();
  auto outcome = make_one_shot<Result<json::array>>();
  auto abandoned = std::make_shared<StopHandle>();
  const auto next_tick = std::chrono::steady_clock::now() + std::max(server->hooks.tick, std::chrono::milliseconds(1));
  asio::co_spawn(ex, run_dispatch(server->hooks.dispatch, call, server->state, abandoned, outcome), asio::detached);

  // One turn of the strand first, in which the dispatcher takes its first step.
  co_await asio::post(ex, asio::use_awaitable);
  std::string first = head_text.str();
  add_frame(first, ": working\n\n", chunked);
  const auto done = outcome->peek();
  if (done) {
    add_frame(first, result_frame(call, *done), chunked);
    if (chunked) first += "0\r\n\r\n";
  }
  auto [unwritten, written] = co_await asio::async_write(conn->stream.socket(), asio::buffer(first), tuple);
  if (unwritten) {
    abandoned->signal();
    co_return false;
  }
  if (done) co_return head.keep_alive();

  auto link = std::make_shared<CallLink>(ex);
  asio::co_spawn(ex, run_call(std::move(call), link, std::move(server), outcome, abandoned, next_tick),
                 asio::detached);
  using namespace asio::experimental::awaitable_operators;
  auto both = write_frames(conn, link, chunked) || watch_close(conn);
  auto ended = co_await std::move(both);
  if (ended.index() == 0 && std::get<0>(ended)) co_return head.keep_alive();
  link->gone->set(true);
  // Cancelling first completes a send that waits for room; closing then refuses any later one.
  link->frames.cancel();
  link->frames.close();
  co_return false;
}

asio::awaitable<void> drain(ConnectionRef conn, std::chrono::seconds limit) {
  auto draining = drain_stream(conn->stream, limit);
  co_await std::move(draining);
}

// A reply with no more than a status and a JSON body; false when it could not be written.
asio::awaitable<bool> reply(ConnectionRef conn, http::status status, std::string body, unsigned version,
                            bool keep_alive) {
  Reply out{status, version};
  out.set(http::field::content_type, "application/json");
  if (status == http::status::method_not_allowed) out.set(http::field::allow, "POST, DELETE");
  out.body() = std::move(body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  conn->stream.expires_after(idle_limit);
  auto [failed, n] = co_await http::async_write(conn->stream, out, tuple);
  co_return !failed;
}

// Refuses a request whose body has not been read, and ends the connection: the body is never read.
asio::awaitable<void> refuse_unread(ConnectionRef conn, http::status status, unsigned version) {
  auto answering = reply(conn, status, std::string(), version, false);
  if (!co_await std::move(answering)) co_return;
  auto draining = drain(conn, drain_limit);
  co_await std::move(draining);
}

// Parses what the buffer holds, without reading: the head, or when the parser is eager all of the body
// that has come. Whether the part is whole is the parser's to say; need_more is no failure.
error_code parse_held(beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser) {
  error_code ec;
  buffer.consume(parser.put(buffer.data(), ec));
  return ec;
}

asio::awaitable<void> serve_connection(ConnectionRef conn, ServerRef server, Slot) {
  beast::tcp_stream& stream = conn->stream;
  beast::flat_buffer& buffer = conn->buffer;
  for (;;) {
    // The head and the body of one request arrive within this, however slowly they trickle in.
    stream.expires_after(idle_limit);
    // The head is looked at before the parser sees it: the Host check wants the value untrimmed.
    std::size_t head_end;
    for (;;) {
      std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
      head_end = seen.substr(0, head_limit).find("\r\n\r\n");
      if (head_end != std::string_view::npos) break;
      if (buffer.size() >= head_limit) co_return;
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), tuple);
      if (ec) co_return;
      buffer.commit(n);
    }
    auto host = raw_host(std::string_view(static_cast<const char*>(buffer.data().data()), head_end));

    http::request_parser<http::string_body> parser;
    parser.header_limit(head_limit);
    parser.body_limit(boost::none);  // the gate judges the declared length itself
    // The head is all there already: parsed in place, without a read's round through the executor.
    if (auto ec = parse_held(buffer, parser); ec && ec != http::error::need_more) co_return;
    if (!parser.is_header_done()) {
      auto [head_failed, head_size] = co_await http::async_read_header(stream, buffer, parser, tuple);
      if (head_failed) co_return;
    }
    unsigned version = parser.get().version();
    auto passed = gate(*server, parser, host);
    if (auto* refused = std::get_if<http::status>(&passed)) {
      if (!parser.is_done()) {
        auto refusing = refuse_unread(conn, *refused, version);
        co_await std::move(refusing);
        co_return;
      }
      bool keep_alive = parser.get().keep_alive();
      auto answering = reply(conn, *refused, std::string(), version, keep_alive);
      if (!co_await std::move(answering) || !keep_alive) break;
      continue;
    }
    if (!parser.is_done()) {
      if (version >= 11 && same_letters(parser.get()[http::field::expect], "100-continue")) {
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [failed, n] = co_await asio::async_write(stream, asio::buffer(go_on), tuple);
        if (failed) co_return;
      }
      parser.body_limit(body_limit);
      // As much of the body as has come is parsed in place; a read waits only for the rest.
      parser.eager(true);
      error_code body_failed;
      if (buffer.size()) body_failed = parse_held(buffer, parser);
      if (body_failed == http::error::need_more) body_failed = {};
      if (!body_failed && !parser.is_done()) {
        auto [failed, body_size] = co_await http::async_read(stream, buffer, parser, tuple);
        body_failed = failed;
      }
      if (body_failed == http::error::body_limit) {
        auto refusing = refuse_unread(conn, http::status::payload_too_large, version);
        co_await std::move(refusing);
        co_return;
      }
      if (body_failed) co_return;
    }
    Request req = parser.release();

    Answer answer = endpoint(*server, std::get<DoorRef>(passed), req);
    if (answer.call) {
      auto streaming = stream_call(conn, version, req.keep_alive(), std::move(*answer.call), server);
      if (!co_await std::move(streaming)) break;
      continue;
    }
    auto answering = reply(conn, answer.status, std::move(answer.body), version, req.keep_alive());
    if (!co_await std::move(answering)) co_return;
    if (!req.keep_alive()) break;
  }
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// A connection over the cap: answered 503 at once, so that the client can come back later rather than
// wait unanswered.
asio::awaitable<void> turn_away(ConnectionRef conn, Slot) {
  static constexpr std::string_view busy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
      "Retry-After: 1\r\nConnection: close\r\n\r\n";
  conn->stream.expires_after(busy_drain_limit);
  auto [failed, n] = co_await asio::async_write(conn->stream, asio::buffer(busy), tuple);
  if (failed) co_return;
  auto draining = drain(conn, busy_drain_limit);
  co_await std::move(draining);
}

asio::awaitable<void> accept_connections(tcp::acceptor acceptor, ServerRef server) {
  asio::steady_timer pause(acceptor.get_executor());
  const std::size_t most = std::max<std::size_t>(server->hooks.connections, 1);
  for (;;) {
    // Each connection, its call task and the call's dispatcher share a strand.
    asio::any_io_executor strand = asio::make_strand(server->io);
    auto [ec, socket] = co_await acceptor.async_accept(strand, tuple);
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(tuple);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Connection>(std::move(socket));
    if (auto slot = Slot::take(server->serving, most)) {
      asio::co_spawn(strand, serve_connection(std::move(conn), server, std::move(*slot)), asio::detached);
    } else if (auto refusing = Slot::take(server->turning_away, most)) {
      asio::co_spawn(strand, turn_away(std::move(conn), std::move(*refusing)), asio::detached);
    }
    // Beyond both, the connection is closed unanswered here.
  }
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the caller holds the stream
asio::awaitable<void> drain_stream(beast::tcp_stream& stream, std::chrono::seconds limit) {
  stream.expires_after(limit);
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16384> sink;
  for (;;) {
    auto [end, got] = co_await stream.async_read_some(asio::buffer(sink), tuple);
    if (end) co_return;
  }
}

Result<> serve_tool_server(asio::io_context& io, ToolStateRef state, CallHooks hooks) {
  error_code ec;
  tcp::acceptor acceptor(io);
  tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint bound;
  if (!ec) bound = acceptor.local_endpoint(ec);
  if (ec) return fail("The local tool server could not listen on 127.0.0.1: " + ec.message() + ".");
  state->port = bound.port();
  {
    std::lock_guard hold(state->hooks_lock);
    if (!state->screen_on) state->screen_on = screen::screen_on;
    if (!state->screen_do) state->screen_do = screen::screen_do_tool;
  }
  if (!hooks.dispatch) hooks.dispatch = dispatch_tool_call;
  auto server = std::make_shared<const Server>(std::move(state), std::move(hooks), io.get_executor());
  asio::co_spawn(io, accept_connections(std::move(acceptor), std::move(server)), asio::detached);
  return {};
}

Result<ToolStateRef> start_tool_server(asio::io_context& io, const std::filesystem::path& data_folder,
                                       RecycleBinMover recycle) {
  auto state = make_tool_state(data_folder, std::move(recycle));
  if (!state) return fail(state.error());
  if (auto served = serve_tool_server(io, *state); !served) return fail(served.error());
  return state;
}

}  // namespace corvella::hub
