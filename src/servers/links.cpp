#include "servers/links.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include "store/chat_folder.h"
#include "util/http.h"
#include "util/lines.h"
#include "util/text.h"

#include "util/asio_frames.h"

namespace corvella::hub {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view protocol_version = "2025-06-18";
constexpr std::string_view closed_text = "The server closed";
// An answer that is not an event stream is kept whole to be parsed, so only this much of it is read.
constexpr std::size_t plain_answer_bytes = 1u << 20;
constexpr std::chrono::milliseconds session_end_limit{2'000};
constexpr std::string_view sign_in_text =
    "This server wants a sign-in that the app it came from keeps for itself, so Corvella cannot use it.";

std::shared_ptr<StdioLink> link_of(ConnectionState& state) {
  std::lock_guard hold(state.link_lock);
  return state.link;
}

// Takes every waiting request out and fails it.
void fail_waiting(ConnectionState& state, const std::string& text) {
  std::map<std::uint64_t, std::shared_ptr<OneShot<Reply>>> waiting;
  {
    std::lock_guard hold(state.waiting_lock);
    waiting.swap(state.waiting);
  }
  for (auto& [id, slot] : waiting) slot->set(fail(text));
}

std::shared_ptr<OneShot<Reply>> take_waiting(ConnectionState& state, std::uint64_t id) {
  std::lock_guard hold(state.waiting_lock);
  auto it = state.waiting.find(id);
  if (it == state.waiting.end()) return nullptr;
  auto slot = std::move(it->second);
  state.waiting.erase(it);
  return slot;
}

// A JSON-RPC id that names one of our requests: a whole number from 0 up that fits in 64 bits.
std::optional<std::uint64_t> request_id(const json::value* id) {
  if (!id) return std::nullopt;
  if (id->is_uint64()) return id->get_uint64();
  if (id->is_int64() && id->get_int64() >= 0) return static_cast<std::uint64_t>(id->get_int64());
  return std::nullopt;
}

// One line of the program's output.
void read_server_line(std::string_view line, ConnectionState& state, ChildProcess& child) {
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object()) return;
  const json::object& message = parsed->get_object();
  const json::value* method = message.if_contains("method");
  const json::value* id = message.if_contains("id");
  if (method && method->is_string()) {
    if (!id || id->is_null()) return;  // a notification
    json::object answer{{"jsonrpc", "2.0"}, {"id", *id}};
    if (method->get_string() == "ping") {
      answer["result"] = json::object{};
    } else if (method->get_string() == "roots/list") {
      answer["result"] = json::object{{"roots", json::array{}}};
    } else {
      answer["error"] = json::object{{"code", -32601}, {"message", "Not available in Corvella"}};
    }
    child.write_line(to_json(answer));
    return;
  }
  auto number = request_id(id);
  if (!number) return;
  auto slot = take_waiting(state, *number);
  if (!slot) return;
  if (auto outcome = match_reply(*parsed, *number)) slot->set(std::move(*outcome));
}

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters): not a coroutine; it only starts one
Result<> start_program(const std::shared_ptr<ConnectionState>& state, const ToolServer& server,
                       asio::io_context& io) {
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  const char* path = std::getenv("PATH");
  auto program = find_server_program(server.command, path ? path : "");
  if (!program) return fail(server.command + " is not installed on this computer");
  // A program named by a bare word (npx, uvx) finds packages and settings in its working folder, so it
  // works in Corvella's private folder, never in one that another account could have made first.
  auto folder = engines::private_chat_folder();
  if (!folder) return fail(folder.error());
  ChildCommand command{*program, server.args, *folder, child_environment()};
  for (const auto& [name, value] : server.env) set_env(command.env, name, value);
  auto started = ChildProcess::start(io, command);
  if (!started) return fail(started.error());
  auto link = std::make_shared<StdioLink>();
  link->child = *started;
  {
    std::lock_guard hold(state->link_lock);
    state->link = link;
  }
  // The reader holds the state and the link only weakly: the connection owns them, and a connection let
  // go must not be kept alive by its own program's output.
  std::weak_ptr<StdioLink> weak_link = link;
  std::weak_ptr<ConnectionState> weak_state = state;
  link->child->read_lines(
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      [weak_link, weak_state](std::string_view line) {
        auto held = weak_link.lock();
        auto owner = weak_state.lock();
        if (held && owner) read_server_line(line, *owner, *held->child);
      },
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      [weak_link, weak_state, &io] {
        auto held = weak_link.lock();
        if (!held) return;
        asio::co_spawn(
            io,
            // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): its captures are values
            [held, weak_state]() -> asio::awaitable<void> {
              // What the program left running may hold its error stream open: the exit is waited for
              // as long as it takes, the rest of the error stream one second at most.
              auto exited = std::make_shared<OneShot<int>>();
              // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
              held->child->on_exit([exited](int code) { exited->set(code); });
              auto waiting = OneShot<int>::wait(exited);
              int code = (co_await std::move(waiting)).value_or(-1);
              // A link stopped on purpose (stop_link marks it before the kill) ends its calls with the
              // plain sentence, whichever of the two gets to them first.
              const bool stopped = held->dead.load();
              // Nothing the server started may outlive it.
              held->child->kill_tree();
              auto drained = std::make_shared<OneShot<bool>>();
              auto ex = co_await asio::this_coro::executor;
              asio::co_spawn(
                  ex,
                  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): its captures are values
                  [child = held->child, drained]() -> asio::awaitable<void> {
                    co_await child->wait_exit();
                    drained->set(true);
                  },
                  asio::detached);
              auto draining = OneShot<bool>::wait(drained, std::chrono::seconds(1));
              bool whole = (co_await std::move(draining)).has_value();
              std::string tail = whole ? held->child->error_tail() : std::string();
              held->dead.store(true);
              std::string why = tail.empty() ? "The tool closed (code " + std::to_string(code) + ")" : tail;
              if (auto owner = weak_state.lock())
                fail_waiting(*owner, stopped ? std::string(closed_text) : std::string(closed_text) + ": " + why);
            },
            asio::detached);
      });
  return {};
}

bool header_name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 32 || c >= 127) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}
bool visible_text(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

// The headers of the server's settings after `headers`; false when one of them is not a plain header.
bool add_server_headers(const ToolServer& server, http::Headers& headers) {
  for (const auto& [name, value] : server.headers) {
    // A line break in a value would let the settings add headers of their own choosing.
    if (!header_name_ok(name) || !visible_text(value)) return false;
    headers.emplace_back(name, value);
  }
  return true;
}

// Tells an HTTP server that the session it named is over, as the protocol asks of a client that leaves;
// a server that does not answer soon is not waited for. Blocks.
void end_http_session(const ToolServer& server, const std::string& session) {
  http::Options options;
  options.method = "DELETE";
  options.url = server.url;
  options.connect_timeout = session_end_limit;
  options.total_timeout = session_end_limit;
  options.headers = {{"MCP-Protocol-Version", std::string(protocol_version)}, {"Mcp-Session-Id", session}};
  if (!add_server_headers(server, options.headers)) return;
  (void)http::fetch(std::move(options));
}

struct HttpAnswer {
  Reply outcome;
  long status = 0;
  bool sent_session = false;
};

// One POST of one message. `id` is set for a request; a notification gives null on success.
asio::awaitable<HttpAnswer> mcp_request(std::shared_ptr<ConnectionState> state, ToolServer server,
                                        json::value message, std::optional<std::uint64_t> id,
                                        std::chrono::milliseconds limit) {
  HttpAnswer answer{fail(server.name + " could not be reached")};
  http::Options options;
  options.method = "POST";
  options.url = server.url;
  options.total_timeout = limit;
  options.headers = {{"Accept", "application/json, text/event-stream"},
                     {"MCP-Protocol-Version", std::string(protocol_version)},
                     {"Content-Type", "application/json"}};
  if (!add_server_headers(server, options.headers)) co_return answer;
  {
    std::lock_guard hold(state->session_lock);
    if (!state->session_id.empty()) {
      options.headers.emplace_back("Mcp-Session-Id", state->session_id);
      answer.sent_session = true;
    }
  }
  options.body = to_json(message);

  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a struct, not a coroutine
  struct Reading {
    bool stream = false;
    bool refused = false;  // the status says no: the body is not read
    bool too_big = false;  // a plain answer past plain_answer_bytes: the reading stopped there
    LineBuffer lines;
    std::string body;
    std::optional<Reply> matched;
    std::string broken;
  };
  auto reading = std::make_shared<Reading>();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  http::BodySink sink = [reading, id](const http::Response& head, std::string_view bytes) {
    if (!id || head.status < 200 || head.status > 299) {
      reading->refused = true;
      return false;
    }
    if (reading->body.empty() && reading->lines.pending.empty() && !reading->stream) {
      auto type = head.header("content-type");
      reading->stream = type && visible_text(*type) && type->find("event-stream") != std::string_view::npos;
    }
    if (!reading->stream) {
      if (bytes.size() > plain_answer_bytes - reading->body.size()) {
        reading->too_big = true;
        return false;
      }
      reading->body.append(bytes);
      return true;
    }
    auto values = split_lines(reading->lines, bytes);
    if (!values) {
      reading->broken = values.error();
      return false;
    }
    for (const auto& value : *values) {
      if (auto outcome = match_reply(value, *id)) {
        reading->matched = std::move(*outcome);
        return false;
      }
    }
    return true;
  };
  auto started = std::chrono::steady_clock::now();
  auto fetching = http::fetch_async(std::move(options), sink);
  http::Response response = co_await std::move(fetching);
  answer.status = response.status;
  if (!response.answered()) {
    if (response.ending == http::Ending::timed_out && std::chrono::steady_clock::now() - started >= limit)
      answer.outcome = fail(server.name + " did not answer in time");
    co_return answer;
  }
  if (response.status == 401 || response.status == 403) {
    answer.outcome = fail(std::string(sign_in_text));
    co_return answer;
  }
  if (auto session = response.header("mcp-session-id"); session && visible_text(*session)) {
    std::lock_guard hold(state->session_lock);
    state->session_id = std::string(*session);
  }
  if (!id) {
    answer.outcome = json::value(nullptr);
    co_return answer;
  }
  if (response.status < 200 || response.status > 299) {
    answer.outcome = fail(server.name + " answered with error " + std::to_string(response.status));
    co_return answer;
  }
  if (reading->matched) {
    answer.outcome = std::move(*reading->matched);
    co_return answer;
  }
  if (!reading->broken.empty()) {
    answer.outcome = fail(reading->broken);
    co_return answer;
  }
  if (reading->too_big) {
    answer.outcome = fail(server.name + " sent an answer over 1 MB, so Corvella stopped reading it");
    co_return answer;
  }
  if (response.ending == http::Ending::timed_out) {
    answer.outcome = fail(server.name + " did not answer in time");
    co_return answer;
  }
  if (!response.complete()) {
    answer.outcome = fail(response.error.empty() ? server.name + " could not be reached" : response.error);
    co_return answer;
  }
  if (reading->stream) {
    answer.outcome = fail("The server gave no answer");
    co_return answer;
  }
  auto body = parse_json(reading->body);
  if (!body) {
    answer.outcome = fail("The server's answer is not JSON");
    co_return answer;
  }
  auto outcome = match_reply(*body, *id);
  answer.outcome = outcome ? std::move(*outcome) : fail("The server gave no answer");
  co_return answer;
}

json::value request_message(std::uint64_t id, std::string_view method, json::value params) {
  return json::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

json::value initialize_params() {
  return json::object{{"protocolVersion", protocol_version},
                      {"capabilities", json::object{}},
                      {"clientInfo", json::object{{"name", "corvella"}, {"version", "0.4.0"}}}};
}

const json::value initialized_message = json::object{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};

// initialize and the initialized notification over HTTP; the notification's outcome does not matter.
asio::awaitable<Reply> http_handshake(ConnectionRef connection) {
  auto& state = connection->state;
  std::uint64_t id = ++state->counter;
  auto asking = mcp_request(state, connection->server, request_message(id, "initialize", initialize_params()), id,
                            link_limits().initialize);
  HttpAnswer answer = co_await std::move(asking);
  if (!answer.outcome) co_return answer.outcome;
  auto telling = mcp_request(state, connection->server, initialized_message, std::nullopt,
                             link_limits().initialized_post);
  co_await std::move(telling);
  co_return answer.outcome;
}

asio::awaitable<Result<>> start_server_link(ConnectionRef connection) {
  const ToolServer& server = connection->server;
  if (server.kind == "stdio") {
    auto ex = co_await asio::this_coro::executor;
    auto* own = event_loop_of(ex);
    if (!own) co_return fail("The tool did not start: there is no event loop for it");
    auto started = start_program(connection->state, server, *own);
    if (!started) co_return started;
    auto asking = server_request(connection, "initialize", initialize_params(), link_limits().initialize);
    auto reply = co_await std::move(asking);
    if (!reply) co_return fail(reply.error());
    if (auto link = link_of(*connection->state)) link->child->write_line(to_json(initialized_message));
    co_return Result<>{};
  }
  auto shaking = http_handshake(connection);
  auto reply = co_await std::move(shaking);
  if (!reply) co_return fail(reply.error());
  co_return Result<>{};
}

}  // namespace

LinkLimits& link_limits() {
  static LinkLimits limits;
  return limits;
}

std::optional<Reply> match_reply(const json::value& message, std::uint64_t id) {
  if (!message.is_object()) return std::nullopt;
  const json::object& o = message.get_object();
  auto got = request_id(o.if_contains("id"));
  if (!got || *got != id) return std::nullopt;
  if (const json::value* error = o.if_contains("error")) {
    const json::value* text = error->is_object() ? error->get_object().if_contains("message") : nullptr;
    if (text && text->is_string()) return fail(std::string(text->get_string()));
    return fail("The server returned an error");
  }
  const json::value* result = o.if_contains("result");
  return Reply(result ? *result : json::value(nullptr));
}

std::optional<std::string> find_server_program(std::string_view command, std::string_view path_variable) {
  auto runnable = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
  };
  if (command.empty()) return std::nullopt;
  if (command.find('/') != std::string_view::npos) {
    if (runnable(fs::path(command))) return std::string(command);
    return std::nullopt;
  }
  while (true) {
    std::size_t colon = path_variable.find(':');
    std::string_view folder = path_variable.substr(0, colon);
    // An empty or relative entry would run whatever the working folder holds.
    if (!folder.empty() && folder.front() == '/') {
      fs::path candidate = fs::path(folder) / command;
      if (runnable(candidate)) return candidate.string();
    }
    if (colon == std::string_view::npos) break;
    path_variable.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

void stop_link(ConnectionState& state) {
  if (auto link = link_of(state)) {
    link->dead.store(true);
    link->child->kill_tree();
  }
  fail_waiting(state, std::string(closed_text));
}

void stop_all_tool_servers(ServerHub& hub) {
  std::map<std::string, ConnectionRef, std::less<>> all;
  {
    std::lock_guard hold(hub.connections_lock);
    all.swap(hub.connections);
  }
  // The HTTP sessions are ended side by side, so that the exit waits for the slowest server only.
  std::vector<std::thread> ending;
  for (auto& [name, connection] : all) {
    std::string session;
    if (connection->state && connection->server.kind != "stdio") {
      std::lock_guard hold(connection->state->session_lock);
      session = connection->state->session_id;
    }
    if (!session.empty())
      ending.emplace_back([server = connection->server, session] { end_http_session(server, session); });
    stop_tool_servers(*connection);
  }
  for (auto& thread : ending) thread.join();
}

asio::awaitable<Reply> server_request(ConnectionRef connection, std::string method, json::value params,
                                      std::chrono::milliseconds limit) {
  auto state = connection->state;
  std::uint64_t id = ++state->counter;
  json::value message = request_message(id, method, std::move(params));
  if (auto link = link_of(*state)) {
    auto slot = std::make_shared<OneShot<Reply>>();
    {
      std::lock_guard hold(state->waiting_lock);
      state->waiting.insert_or_assign(id, slot);
    }
    if (link->dead.load()) {
      take_waiting(*state, id);
      co_return fail(std::string(closed_text));
    }
    link->child->write_line(to_json(message));
    auto waiting = OneShot<Reply>::wait(slot, limit);
    auto got = co_await std::move(waiting);
    take_waiting(*state, id);
    if (!got) co_return fail(connection->server.name + " did not answer in time");
    co_return std::move(*got);
  }
  auto asking = mcp_request(state, connection->server, message, id, limit);
  HttpAnswer answer = co_await std::move(asking);
  // A server that no longer knows the session wants a new one: one new handshake, then the same request.
  if (answer.status == 404 && answer.sent_session && method != "initialize") {
    {
      std::lock_guard hold(state->session_lock);
      state->session_id.clear();
    }
    auto shaking = http_handshake(connection);
    auto shaken = co_await std::move(shaking);
    if (!shaken) co_return fail(shaken.error());
    std::uint64_t again = ++state->counter;
    auto retrying = mcp_request(state, connection->server, request_message(again, method, message.at("params")),
                                again, limit);
    answer = co_await std::move(retrying);
  }
  co_return std::move(answer.outcome);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the hub lives as long as the program
asio::awaitable<Result<ConnectionRef>> connect_tool_server(ServerHub& hub, std::string name) {
  auto server = find_tool_server(hub, name);
  if (!server) co_return fail("There is no server called " + name + " that is switched on");
  ConnectionRef connection;
  {
    std::lock_guard hold(hub.connections_lock);
    auto it = hub.connections.find(server->name);
    if (it != hub.connections.end() && it->second->state) {
      auto link = link_of(*it->second->state);
      if (!link || !link->dead.load()) connection = it->second;
    }
    if (!connection) {
      connection = std::make_shared<ServerConnection>(ServerConnection{*server, {}, std::make_shared<ConnectionState>()});
      hub.connections.insert_or_assign(server->name, connection);
    }
  }
  std::shared_ptr<OneShot<Result<>>> cell;
  bool mine = false;
  {
    std::lock_guard hold(connection->state->cells_lock);
    if (!connection->state->handshake) {
      connection->state->handshake = std::make_shared<OneShot<Result<>>>();
      mine = true;
    }
    cell = connection->state->handshake;
  }
  if (mine) {
    Result<> shaken;
    try {
      auto shaking = start_server_link(connection);
      shaken = co_await std::move(shaking);
    } catch (const std::exception&) {
      shaken = fail(connection->server.name + " could not be reached");
    }
    if (!shaken) {
      stop_tool_servers(*connection);
      std::lock_guard hold(hub.connections_lock);
      auto it = hub.connections.find(server->name);
      if (it != hub.connections.end() && it->second == connection) hub.connections.erase(it);
    }
    cell->set(shaken);
  }
  auto waiting = OneShot<Result<>>::wait(cell);
  auto done = co_await std::move(waiting);
  if (!done || !*done) co_return fail(done ? done->error() : std::string(closed_text));
  co_return connection;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the hub lives as long as the program
asio::awaitable<ToolList> list_server_tools(ServerHub& hub, std::string name) {
  auto connecting = connect_tool_server(hub, name);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return fail(connected.error());
  ConnectionRef connection = *connected;
  auto& state = *connection->state;
  while (true) {
    std::shared_ptr<OneShot<ToolList>> cell;
    bool mine = false;
    {
      std::lock_guard hold(state.cells_lock);
      if (!state.tools) {
        state.tools = std::make_shared<OneShot<ToolList>>();
        mine = true;
      }
      cell = state.tools;
    }
    if (!mine) {
      auto waiting = OneShot<ToolList>::wait(cell);
      auto got = co_await std::move(waiting);
      if (got && *got) co_return **got;
      continue;  // that fetch failed: fetch again
    }
    std::vector<json::value> tools;
    std::optional<std::string> cursor;
    ToolList outcome;
    for (int page = 1;; ++page) {
      json::object params;
      if (cursor) params["cursor"] = *cursor;
      auto asking = server_request(connection, "tools/list", std::move(params), link_limits().list_page);
      auto reply = co_await std::move(asking);
      if (!reply) {
        outcome = fail(reply.error());
        break;
      }
      if (const json::value* listed = member(*reply, "tools"); listed && listed->is_array())
        for (const auto& tool : listed->get_array()) tools.push_back(tool);
      auto next = text_member(*reply, "nextCursor");
      cursor = next ? std::optional<std::string>(*next) : std::nullopt;
      if (!cursor || page >= 10) {
        outcome = std::move(tools);
        break;
      }
    }
    if (!outcome) {
      std::lock_guard hold(state.cells_lock);
      if (state.tools == cell) state.tools.reset();
    }
    cell->set(outcome);
    co_return outcome;
  }
}

CallText call_result_text(const json::value& result) {
  std::vector<std::string> pieces;
  if (const json::value* content = member(result, "content"); content && content->is_array()) {
    for (const auto& block : content->get_array()) {
      auto type = text_member(block, "type");
      if (!type) continue;
      if (*type == "text") {
        pieces.emplace_back(text_member(block, "text").value_or(""));
      } else if (*type == "image") {
        pieces.emplace_back("[a picture, which Corvella does not pass on yet]");
      } else if (*type == "resource") {
        const json::value* resource = member(block, "resource");
        auto text = resource ? text_member(*resource, "text") : std::nullopt;
        pieces.emplace_back(text ? std::string(*text) : std::string("[a file]"));
      }
    }
  }
  if (pieces.empty()) {
    if (const json::value* structured = member(result, "structuredContent"); structured && !structured->is_null())
      pieces.push_back(to_json(*structured));
  }
  std::string text;
  for (std::size_t i = 0; i < pieces.size(); ++i) text += (i ? "\n" : "") + pieces[i];
  text = first_chars_text(text, 100'000);
  bool is_error = bool_member(result, "isError").value_or(false);
  if (is_error) return {true, text.empty() ? "The tool said it failed" : text};
  return {false, text.empty() ? "Done." : text};
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the hub lives as long as the program
asio::awaitable<CallText> call_server_tool(ServerHub& hub, std::string name, std::string tool, json::value arguments) {
  auto connecting = connect_tool_server(hub, name);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return CallText{true, connected.error()};
  auto asking = server_request(*connected, "tools/call", json::object{{"name", tool}, {"arguments", std::move(arguments)}},
                               link_limits().call);
  auto reply = co_await std::move(asking);
  if (!reply) co_return CallText{true, reply.error()};
  co_return call_result_text(*reply);
}

}  // namespace corvella::hub
