#include "remote/router.h"

#include <sys/resource.h>

#include <array>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "hub/server.h"
#include "remote/guard.h"
#include "remote/pairing.h"
#include "remote/phone_pages.h"
#include "remote/phone_socket.h"
#include "util/text.h"

namespace corvella {

namespace beast = boost::beast;
namespace web = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t main_limit = 65'536;
constexpr std::size_t sync_limit = 1'048'576;
constexpr std::size_t work_limit = 33'554'432;
constexpr std::size_t head_limit = std::size_t{16} * 1024;
constexpr auto idle_limit = std::chrono::seconds(60);
// From a head's first byte to its end: a client that trickles a head holds a descriptor no longer.
constexpr auto head_time = std::chrono::seconds(10);
constexpr std::size_t first_read = 512;
// Descriptors kept out of the server's reach, for the program's own files, pipes and outgoing calls.
constexpr std::uint64_t descriptor_reserve = 256;
// Never fewer than this many connections, even under a tiny limit.
constexpr std::size_t least_connections = 16;
constexpr auto drain_limit = std::chrono::seconds(5);
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

enum class Pattern { fixed, file, sync, work };

struct Entry {
  std::string_view path;  // the fixed path, or the prefix before the segment
  Pattern pattern;
  web::verb method;
  Route route;
};

// The whole table, in the order it is registered.
constexpr std::array<Entry, 11> table{{
    {"/", Pattern::fixed, web::verb::get, Route::phone_page},
    {"/pair", Pattern::fixed, web::verb::get, Route::pair_page},
    {"/pair", Pattern::fixed, web::verb::post, Route::pair_post},
    {"/pair", Pattern::fixed, web::verb::options, Route::pair_preflight},
    {"/ticket", Pattern::fixed, web::verb::post, Route::ticket},
    {"/ws", Pattern::fixed, web::verb::get, Route::socket},
    {"/ping", Pattern::fixed, web::verb::get, Route::ping},
    {"/ping", Pattern::fixed, web::verb::options, Route::ping_preflight},
    {"/", Pattern::file, web::verb::get, Route::static_file},
    {"/sync/", Pattern::sync, web::verb::post, Route::sync},
    {"/work/", Pattern::work, web::verb::post, Route::work},
}};

// The one segment after `prefix`, undecoded, when the path is exactly that.
std::optional<std::string_view> one_segment(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string_view rest = path.substr(prefix.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  return rest;
}

// A "%" not followed by two hex digits stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::optional<std::size_t> limit_of(Pattern pattern) {
  if (pattern == Pattern::work) return std::nullopt;
  return pattern == Pattern::sync ? sync_limit : main_limit;
}

std::string allow_list(Pattern pattern, std::string_view path) {
  std::string out;
  for (const auto& e : table) {
    if (e.pattern != pattern || e.path != path) continue;
    if (!out.empty()) out += ", ";
    out += e.method == web::verb::get ? "GET, HEAD" : std::string(web::to_string(e.method));
  }
  return out;
}

// A fallback: no security headers, no body.
Answer bare_answer(web::status status, std::string_view allow = {}) {
  Answer out{status, 11};
  if (!allow.empty()) out.set(web::field::allow, allow);
  out.prepare_payload();
  return out;
}

// The sync and work calls' handlers come with the other computers' issues; until then a call without a
// paired computer's token is refused and any other call is for something this computer does not have.
// Read from the head itself: this runs on every sync call, and a copy of all its headers is not needed.
bool from_paired_computer(const Router& router, const RequestHead& head) {
  auto field = head.find(web::field::authorization);
  if (field == head.end()) return false;
  auto token = sync::bearer_token(std::string_view(field->value().data(), field->value().size()));
  return token && sync::find_computer_by_token(*router.remote->sync, *token);
}

Answer computer_call(const Router& router, const RequestHead& head) {
  if (!from_paired_computer(router, head)) return json_answer(401, json::object{{"error", "Not paired"}});
  return json_answer(404, json::object{{"error", "No such thing"}});
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the caller awaits it at once
asio::awaitable<Answer> handle(RouterRef router, const RouteMatch& match, const RequestHead& head, std::string body,
                               std::optional<asio::ip::address> peer) {
  RemoteState& remote = *router->remote;
  switch (match.route) {
    case Route::sync:
      if (remote.sync_route) co_return co_await remote.sync_route(match.segment, header_list(head), std::move(body));
      co_return computer_call(*router, head);
    case Route::work:
      co_return computer_call(*router, head);
    case Route::pair_post:
      co_return co_await pair_device(router->remote, router->suffix, peer, head, std::move(body));
    case Route::pair_preflight:
    case Route::ping_preflight:
      co_return answer_preflight(remote, head, router->suffix);
    case Route::ticket:
      co_return issue_ticket(remote, head);
    case Route::ping:
      co_return answer_ping(remote, head, router->suffix);
    case Route::phone_page:
      co_return phone_page(remote, head, router->suffix);
    case Route::pair_page:
      co_return pair_page(router->suffix);
    case Route::static_file:
      co_return static_file(remote, match.segment, head, router->suffix);
    default:
      // The socket's route is taken before the handlers.
      co_return secure_answer(404, "text/plain", {}, nullptr, router->suffix);
  }
}

using Clock = std::chrono::steady_clock;
// How often a connection's watch looks at its deadline: a deadline is kept to within this.
constexpr auto watch_tick = std::chrono::seconds(1);

struct Connection {
  Connection(tcp::socket socket, std::shared_ptr<Admission> admission, asio::ip::address from)
      : stream(std::move(socket)), watch(stream.get_executor()), admission(std::move(admission)), from(std::move(from)) {}
  ~Connection() {
    if (admission) admission->give_back(from);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::atomic<bool> idle{true};
  // By when what the connection is reading or writing must be done; none while the request is handled.
  // Kept on the connection's strand and looked at by its watch, so that a read or a write costs no timer
  // of its own.
  std::optional<Clock::time_point> deadline;
  asio::steady_timer watch;
  bool ended = false;  // the watch stops: the connection is closing, or is the phone's socket now
  std::shared_ptr<Admission> admission;  // given its place back when the connection goes
  asio::ip::address from;
};
using ConnectionRef = std::shared_ptr<Connection>;

// Closes the connection once its deadline has passed. It holds the connection only while it looks.
asio::awaitable<void> watch_deadline(std::weak_ptr<Connection> weak) {
  for (;;) {
    asio::steady_timer* timer = nullptr;
    {
      auto conn = weak.lock();
      if (!conn || conn->ended) co_return;
      const auto now = Clock::now();
      if (conn->deadline && *conn->deadline <= now) {
        error_code ec;
        conn->stream.socket().close(ec);
        co_return;
      }
      auto wake = now + watch_tick;
      if (conn->deadline) wake = std::min(wake, *conn->deadline);
      conn->watch.expires_at(wake);
      timer = &conn->watch;
    }
    // The connection may go while this waits: its timer's end wakes the watch, which then finds it gone.
    auto [ec] = co_await timer->async_wait(tuple);
    (void)ec;
  }
}

void end_watch(Connection& conn) noexcept {
  conn.ended = true;
  conn.deadline.reset();
  try {
    conn.watch.cancel();
  } catch (const boost::system::system_error&) {
    // Not woken: the watch finds the connection ended at its next look.
  }
}

// The answer's head as it goes on the wire. One text, written with the body in one send: the writer's
// own walk of every header field, a piece for each name, separator and value, costs more than the answer.
std::string wire_head(const Answer& answer) {
  std::string out;
  out.reserve(512);
  out += "HTTP/";
  out += std::to_string(answer.version() / 10);
  out += '.';
  out += std::to_string(answer.version() % 10);
  out += ' ';
  out += std::to_string(answer.result_int());
  out += ' ';
  out += std::string_view(answer.reason().data(), answer.reason().size());
  out += "\r\n";
  for (const auto& field : answer) {
    out += std::string_view(field.name_string().data(), field.name_string().size());
    out += ": ";
    out += std::string_view(field.value().data(), field.value().size());
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

asio::awaitable<bool> send(ConnectionRef conn, Answer answer, bool head_only, bool keep_alive) {
  answer.keep_alive(keep_alive);
  conn->deadline = Clock::now() + idle_limit;
  // Every answer here has its length set, none is chunked: the head and the body go as they are.
  const std::string head = wire_head(answer);
  std::array<asio::const_buffer, 2> wire{asio::buffer(head), asio::buffer(answer.body())};
  if (head_only) wire[1] = asio::const_buffer();
  // What the socket takes at once is sent here: an answer usually fits its send buffer whole, and its
  // write through the reactor costs a round of the runtime's queue and of the connection's strand.
  // Only on a non-blocking socket, so that this never waits.
  error_code failed;
  std::size_t sent = 0;
  if (conn->stream.socket().non_blocking()) {
    sent = conn->stream.socket().write_some(wire, failed);
    if (failed == asio::error::would_block || failed == asio::error::try_again) {
      failed = {};
      sent = 0;
    }
  }
  if (!failed && sent < asio::buffer_size(wire)) {
    for (auto& piece : wire) {
      const std::size_t taken = std::min(sent, piece.size());
      piece += taken;
      sent -= taken;
    }
    auto [late, n] = co_await asio::async_write(conn->stream, wire, tuple);
    failed = late;
  }
  conn->deadline.reset();
  co_return !failed;
}

// A client that asked to be told before it sends its body is told to go on; false when that failed.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the caller awaits it at once
asio::awaitable<bool> continue_if_asked(ConnectionRef conn, const RequestHead& head) {
  if (head.version() < 11 || !beast::iequals(head[web::field::expect], "100-continue")) co_return true;
  static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
  auto [failed, n] = co_await asio::async_write(conn->stream, asio::buffer(go_on), tuple);
  co_return !failed;
}

// A call of the work protocol: the token and the "work" permission are checked before the body is read,
// so that a computer that may not work here sends none of it; then the body, counted as it comes, up to
// its limit. Nothing when the connection failed before the body was asked for.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the caller awaits it at once
asio::awaitable<std::optional<Answer>> work_call(ConnectionRef conn, web::request_parser<web::string_body>& parser,
                                                 RouterRef router, std::string what) {
  const RequestHead& head = parser.get().base();
  RemoteState& remote = *router->remote;
  auto token = sync::bearer_token(header_list(head));
  auto requester = token ? sync::find_computer_by_token(*remote.sync, *token) : std::nullopt;
  if (!requester) co_return json_answer(401, json::object{{"error", "Not paired"}});
  if (!requester->may.work) {
    const std::string here = sync::this_device(*remote.sync).second;
    co_return json_answer(403, json::object{{"error", here + " does not let " + requester->name + " do work on it. On " +
                                                          here + ", open Devices in Corvella and turn on Do work for " +
                                                          requester->name + "."}});
  }
  const Answer too_big = json_answer(413, json::object{{"error", "That message is too big to send to another computer."}});
  if (parser.content_length() && *parser.content_length() > work_limit) co_return too_big;
  if (!parser.is_done()) {
    if (!co_await continue_if_asked(conn, head)) co_return std::nullopt;
    parser.body_limit(work_limit);
    auto [failed, n] = co_await web::async_read(conn->stream, conn->buffer, parser, tuple);
    if (failed) co_return too_big;
  }
  if (!remote.work_route) co_return json_answer(404, json::object{{"error", "No such thing"}});
  // The work takes what time it takes: the deadline is for the request's reading.
  conn->deadline.reset();
  auto working = remote.work_route(std::move(what), std::move(*requester), std::move(parser.get().body()));
  auto [status, value] = co_await std::move(working);
  Answer answer = json_answer(status, value);
  // The asking computer takes no more than this, so a larger answer would only arrive cut off.
  if (answer.body().size() > work_limit)
    co_return json_answer(500, json::object{{"error", "The answer is too big to send to another computer."}});
  co_return answer;
}

// What of the request the buffer already holds, parsed at once: a head and a small body usually come with
// the first read, and reading them through the stream again would only go round the reactor. The
// parser's own failure, or none when it has taken all it could (and wants more, or is done).
error_code take_buffered(const ConnectionRef& conn, web::request_parser<web::string_body>& parser) {
  error_code failed;
  while (conn->buffer.size() > 0 && !parser.is_done()) {
    const bool had_head = parser.is_header_done();
    const std::size_t used = parser.put(conn->buffer.data(), failed);
    conn->buffer.consume(used);
    if (failed == web::error::need_more) return {};
    if (failed) return failed;
    // Only the head is taken before the route is known: its body limit comes with the route.
    if (!had_head && parser.is_header_done()) return {};
    if (used == 0) return {};
  }
  return failed;
}

asio::awaitable<void> serve_connection(ConnectionRef conn, RouterRef router, StopRef stop,
                                       std::optional<asio::ip::address> peer) {
  auto strand = conn->stream.get_executor();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto watching = stop->on_stop([weak = std::weak_ptr<Connection>(conn), strand] {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    asio::post(strand, [weak] {
      if (auto held = weak.lock(); held && held->idle) held->stream.cancel();
    });
  });
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a struct, not a coroutine
  struct Forget {
    StopRef stop;
    std::uint64_t id;
    ~Forget() { stop->forget(id); }
  } forget{stop, watching};
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a struct, not a coroutine
  struct EndWatch {
    Connection& conn;
    ~EndWatch() { end_watch(conn); }
  } end_watching{*conn};
  asio::co_spawn(strand, watch_deadline(conn), asio::detached);

  while (!stop->signalled()) {
    conn->idle = true;
    if (conn->buffer.size() == 0) {
      conn->deadline = Clock::now() + idle_limit;
      // An idle connection may wait for its next request; once that begins, its head has `head_time`.
      // A small first read: an idle connection holds no more than this much buffer.
      auto [idle_failed, got] = co_await conn->stream.async_read_some(conn->buffer.prepare(first_read), tuple);
      if (idle_failed) co_return;
      conn->buffer.commit(got);
    }
    // From here until the answer is sent: the head, and a body the route reads (a work call's body too).
    conn->deadline = Clock::now() + head_time;
    web::request_parser<web::string_body> parser;
    parser.header_limit(head_limit);
    parser.body_limit(boost::none);
    error_code head_failed = take_buffered(conn, parser);
    if (!head_failed && !parser.is_header_done()) {
      auto [failed, head_size] = co_await web::async_read_header(conn->stream, conn->buffer, parser, tuple);
      head_failed = failed;
    }
    if (head_failed == web::error::header_limit) {
      (void)co_await send(conn, bare_answer(web::status::request_header_fields_too_large), false, false);
      co_return;
    }
    if (head_failed) co_return;
    conn->idle = false;
    const RequestHead& head = parser.get().base();
    const bool head_only = head.method() == web::verb::head;
    const bool asks_keep_alive = parser.get().keep_alive();

    std::optional<Answer> answer = network_guard(head, peer, router->suffix);
    RouteMatch match;
    if (!answer) {
      match = match_route(head.method(), head.target());
      if (match.kind == RouteMatch::Kind::not_found) answer = bare_answer(web::status::not_found);
      else if (match.kind == RouteMatch::Kind::wrong_method) answer = bare_answer(web::status::method_not_allowed, match.allow);
      else if (match.kind == RouteMatch::Kind::bad_segment)
        answer = secure_answer(400, "text/plain", "That address is not text.", nullptr, router->suffix);
      else if (match.body_limit && parser.content_length() && *parser.content_length() > *match.body_limit)
        answer = secure_answer(413, "text/plain", "That request is too big.", nullptr, router->suffix);
    }
    if (!answer && match.route == Route::sync && !from_paired_computer(*router, head))
      answer = json_answer(401, json::object{{"error", "Not paired"}});
    if (!answer && match.body_limit && !parser.is_done()) {
      if (!co_await continue_if_asked(conn, head)) co_return;
      parser.body_limit(*match.body_limit);
      error_code body_failed = take_buffered(conn, parser);
      if (!body_failed && !parser.is_done()) {
        auto [failed, body_size] = co_await web::async_read(conn->stream, conn->buffer, parser, tuple);
        body_failed = failed;
      }
      if (body_failed == web::error::body_limit) {
        answer = secure_answer(413, "text/plain", "That request is too big.", nullptr, router->suffix);
      } else if (body_failed) {
        co_return;
      }
    }
    if (!answer && match.route == Route::socket) {
      auto checked = accept_phone_socket(*router->remote, head, router->suffix);
      if (auto* refusal = std::get_if<Answer>(&checked)) {
        answer = std::move(*refusal);
      } else {
        // The connection is the phone's from here on: this loop ends with the upgrade.
        end_watch(*conn);
        auto* go = std::get_if<PhoneSocketGo>(&checked);
        auto switching = remote_socket_task(std::move(conn->stream), parser.release(),
                                            go ? std::optional(std::move(*go)) : std::nullopt, router->remote);
        co_await std::move(switching);
        co_return;
      }
    }
    if (!answer && match.route == Route::work) {
      auto working = work_call(conn, parser, router, match.segment);
      auto worked = co_await std::move(working);
      if (!worked) co_return;
      answer = std::move(*worked);
    }
    conn->deadline.reset();
    if (!answer) answer = co_await handle(router, match, head, std::move(parser.get().body()), peer);
    // A body left unread ends the connection once the answer is out.
    const bool whole = parser.is_done();
    const bool keep_alive = asks_keep_alive && whole && !stop->signalled();
    if (!co_await send(conn, std::move(*answer), head_only, keep_alive)) co_return;
    if (!whole) {
      // What the client still sends is dropped for a short while, so that it reads the answer.
      auto draining = hub::drain_stream(conn->stream, drain_limit);
      co_await std::move(draining);
      co_return;
    }
    if (!keep_alive) break;
  }
  error_code ec;
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

RouteMatch match_route(web::verb method, std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (method == web::verb::head) method = web::verb::get;
  RouteMatch match;
  std::optional<Pattern> pattern;
  std::string_view key, raw;
  for (const auto& e : table) {
    if (e.pattern == Pattern::fixed && e.path == path) {
      pattern = Pattern::fixed;
      key = e.path;
      break;
    }
  }
  if (!pattern) {
    for (auto [p, prefix] : {std::pair{Pattern::sync, std::string_view("/sync/")}, std::pair{Pattern::work, std::string_view("/work/")},
                             std::pair{Pattern::file, std::string_view("/")}}) {
      if (auto segment = one_segment(path, prefix)) {
        pattern = p;
        key = prefix;
        raw = *segment;
        break;
      }
    }
  }
  if (!pattern) return match;
  for (const auto& e : table) {
    if (e.pattern != *pattern || e.path != key || e.method != method) continue;
    match.route = e.route;
    match.body_limit = limit_of(e.pattern);
    if (*pattern != Pattern::fixed) {
      match.segment = percent_decoded(raw);
      if (!is_valid_utf8(match.segment)) {
        match.kind = RouteMatch::Kind::bad_segment;
        return match;
      }
    }
    match.kind = RouteMatch::Kind::route;
    return match;
  }
  match.kind = RouteMatch::Kind::wrong_method;
  match.allow = allow_list(*pattern, key);
  return match;
}

namespace {

// Tailscale Serve hands every https phone on to 127.0.0.1: all of them arrive from that one address,
// so it counts only towards the whole cap.
bool shared_by_serve(const asio::ip::address& from) {
  if (from.is_v6() && from.to_v6().is_v4_mapped())
    return shared_by_serve(asio::ip::make_address_v4(asio::ip::v4_mapped, from.to_v6()));
  return from == asio::ip::address_v4::loopback() || from == asio::ip::address_v6::loopback();
}

}  // namespace

bool Admission::take(const asio::ip::address& from) {
  std::lock_guard hold(lock);
  if (open >= most) return false;
  if (!shared_by_serve(from)) {
    auto& mine = by_address[from];
    if (mine >= most_per_address) return false;
    ++mine;
  }
  ++open;
  return true;
}

void Admission::give_back(const asio::ip::address& from) {
  std::lock_guard hold(lock);
  --open;
  if (shared_by_serve(from)) return;
  auto it = by_address.find(from);
  if (it != by_address.end() && --it->second == 0) by_address.erase(it);
}

std::size_t connection_cap(std::uint64_t limit) {
  if (limit <= descriptor_reserve + least_connections) return least_connections;
  return static_cast<std::size_t>(std::min<std::uint64_t>(limit - descriptor_reserve, SIZE_MAX));
}

RouterRef build_router(std::shared_ptr<RemoteState> remote, std::string suffix, std::optional<std::size_t> most_connections) {
  auto admission = std::make_shared<Admission>();
  if (most_connections) {
    admission->most = *most_connections;
  } else {
    rlimit files{};
    const bool known = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY;
    admission->most = connection_cap(known ? files.rlim_cur : std::uint64_t{1} << 20U);
  }
  admission->most_per_address = connections_per_address;
  return std::make_shared<const Router>(Router{std::move(remote), std::move(suffix), std::move(admission)});
}

namespace {

// An IPv4 client reached over an IPv6 socket counts as its IPv4 address.
asio::ip::address plain_address(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// Runs on one strand, so the stop's close never meets the loop's own use of the acceptor on another thread.
// Each connection gets a strand of its own on the loop's executor, `base`.
asio::awaitable<void> accept_on_strand(std::shared_ptr<tcp::acceptor> shared, RouterRef router, StopRef stop,
                                       asio::any_io_executor base) {
  auto ex = co_await asio::this_coro::executor;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto watching = stop->on_stop([weak = std::weak_ptr<tcp::acceptor>(shared), ex] {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    asio::post(ex, [weak] {
      error_code ec;
      if (auto held = weak.lock()) held->close(ec);
    });
  });
  asio::steady_timer pause(ex);
  // A strand over the io_context's own executor fits inside the type-erased executor that every operation
  // copies; one over `base` would be a shared heap object, paid for on each read, write and timer.
  const auto* plain = base.target<asio::io_context::executor_type>();
  while (!stop->signalled()) {
    asio::any_io_executor strand = plain ? asio::any_io_executor(asio::make_strand(*plain)) : asio::make_strand(base);
    auto [ec, socket] = co_await shared->async_accept(strand, tuple);
    if (stop->signalled()) break;
    if (ec) {
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(tuple);
      continue;
    }
    std::optional<asio::ip::address> peer;
    if (auto remote = socket.remote_endpoint(ec); !ec) peer = remote.address();
    // One over the cap is closed at once, so that the descriptor is free again before the next accept.
    asio::ip::address from = peer ? plain_address(*peer) : asio::ip::address();
    if (!router->admission->take(from)) {
      socket.close(ec);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    socket.non_blocking(true, ec);
    asio::co_spawn(strand,
                   serve_connection(std::make_shared<Connection>(std::move(socket), router->admission, from), router,
                                    stop, peer),
                   asio::detached);
  }
  stop->forget(watching);
  error_code ec;
  shared->close(ec);
}

}  // namespace

asio::awaitable<void> serve_listener(tcp::acceptor acceptor, RouterRef router, StopRef stop) {
  auto base = acceptor.get_executor();
  auto shared = std::make_shared<tcp::acceptor>(std::move(acceptor));
  co_await asio::co_spawn(asio::make_strand(base), accept_on_strand(std::move(shared), std::move(router), std::move(stop), base),
                          asio::use_awaitable);
}

}  // namespace corvella
