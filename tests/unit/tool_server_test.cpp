/*
 * Tests of the tool server as a client sees it: each test sends raw HTTP bytes over loopback and
 * checks status, headers and body. The fixture runs one io_context on two threads while the test
 * body blocks on its own thread, so what a dispatch hook shares with the test needs a lock or
 * atomics. start() must come first: it fills the state and opens a door, whose key is the path
 * that requests go to. Plain methods are answered with JSON, a tools/call that has an id with an
 * event stream. Expected replies are mostly compared as whole text, so the order of JSON members
 * counts.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "hub/dispatch.h"
#include "hub/server.h"
#include "test_support.h"

using namespace corvella;
using namespace corvella::hub;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

// The parts of an answer that the tests compare, copied so that they outlive the parser they came
// from.
struct Response {
  unsigned status = 0;
  std::string content_type, cache_control;
  bool chunked = false;
  std::string body;
};

// One connection to the server, spoken to in raw bytes so that a request can carry any head at all.
class Client {
 public:
  // The kernel completes a connect from its listen queue, so this can return before the server has
  // taken the connection, or when it is about to turn it away. A refusal shows only in what is
  // read afterwards.
  explicit Client(std::uint16_t port) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    // A server that never answers fails the test rather than hanging it.
    timeval limit{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  // Blocks until all the bytes are written and throws on an error, so a test never goes on with
  // half a request sent by accident.
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  Response read() {
    http::response_parser<http::string_body> parser;
    // Bytes that arrive beyond this response stay in buffer_ and begin the next one. That is how
    // several answers on one connection can be read one by one.
    http::read(socket_, buffer_, parser);
    return response_of(parser);
  }
  // Reads the head and then the body until `seen` has come in it.
  Response read_until(std::string_view seen) {
    http::response_parser<http::string_body> parser;
    // read() would wait for the end of the stream, which does not come while a call is still
    // running. Reading the head first and then piece by piece gives back the body as far as it has
    // come.
    http::read_header(socket_, buffer_, parser);
    while (parser.get().body().find(seen) == std::string::npos) http::read_some(socket_, buffer_, parser);
    return response_of(parser);
  }
  // True when the server ended the connection, with nothing more to read.
  bool ended() {
    // Bytes left over from an earlier read mean that the server sent more than the answers already
    // taken, which is not a bare end.
    if (buffer_.size()) return false;
    char byte;
    boost::system::error_code ec;
    // Blocks until a byte or the end arrives. A byte leaves ec unset and so gives false. A reset
    // counts as an end because a socket closed while it holds unread input may answer with a reset
    // instead of an orderly close.
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  void close() { socket_.close(); }

 private:
  static Response response_of(http::response_parser<http::string_body>& parser) {
    auto& res = parser.get();
    // A field that the answer lacks reads as an empty string, so a missing content type fails a
    // comparison instead of throwing.
    return {.status = res.result_int(),
            .content_type = std::string(res[http::field::content_type]),
            .cache_control = std::string(res[http::field::cache_control]),
            .chunked = res.chunked(),
            .body = res.body()};
  }
  // The socket is built on this context and so must be declared after it. The context is never
  // run, since every call of the client is synchronous.
  asio::io_context io_;
  tcp::socket socket_{io_};
  beast::flat_buffer buffer_;
};

// Content-Length is always added, even as 0, so `head` must not bring its own, and each line in it
// must end with CRLF. Host is not added, which lets a case leave it out or send it twice. With an
// empty head and body, GET on /k gives "GET /k HTTP/1.1", "Content-Length: 0" and the blank line.
std::string request(std::string_view method, std::string_view target, std::string_view head,
                    std::string_view body) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n" + std::string(head) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Chunk sizes are written in hex: 35 gives "23". A 64-bit size takes at most 16 digits, so 20
// bytes hold it with the closing zero.
std::string to_hex(std::size_t n) {
  char text[20];
  return std::string(text, static_cast<std::size_t>(std::snprintf(text, sizeof text, "%zx", n)));
}

std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    // The search goes on after the inserted value, so a value that contains its own name cannot
    // loop for ever. Names are replaced in the map's order, and a text without any of them comes
    // back unchanged.
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

// An event-stream body cut into its frames, each with its closing blank line.
std::vector<std::string> frames_of(std::string_view body) {
  std::vector<std::string> frames;
  // Each turn cuts off one frame up to and including its blank line: ": working\n\ndata: 1\n\n"
  // gives two frames. What is left at the end is a frame that was cut short, and it fails the
  // test.
  for (auto end = body.find("\n\n"); end != std::string_view::npos; end = body.find("\n\n")) {
    frames.emplace_back(body.substr(0, end + 2));
    body.remove_prefix(end + 2);
  }
  EXPECT_EQ(body, "") << "a frame did not end";
  return frames;
}

// The token goes in as a JSON value, so that 7, "7" and null stay distinct. A progress frame has
// no event line, unlike the result's frame.
std::string progress(const json::value& token, int count) {
  return "data: " +
         to_json(json::object{{"jsonrpc", "2.0"},
                              {"method", "notifications/progress"},
                              {"params", json::object{{"progressToken", token}, {"progress", count}}}}) +
         "\n\n";
}

// The closing frame of a call. A tool that fails still gives a JSON-RPC result, with isError true,
// and not a JSON-RPC error.
std::string result_of(const json::value& id, const json::array& content, bool is_error) {
  json::object result{{"content", content}, {"isError", is_error}};
  return "event: message\ndata: " +
         to_json(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}) + "\n\n";
}

// Suspends the coroutine and leaves its thread free. A blocking sleep in a dispatcher would hold
// one of the two threads that also serve the ticks and the other connections.
asio::awaitable<void> sleep_for(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  co_await timer.async_wait(asio::use_awaitable);
}

json::array text_content(std::string text) {
  json::array content;
  content.emplace_back(json::object{{"type", "text"}, {"text", std::move(text)}});
  return content;
}

// Polls every 5 ms for up to five seconds, for results that come about on the server's threads at
// no fixed moment.
template <class F>
bool soon(F done) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more look after the deadline, so that a condition met during the last sleep still counts.
  return done();
}

// Holds a running server for one test. Its members are built in the order they are declared: work
// needs dir, and the guard needs io.
class ToolServerTest : public ::testing::Test {
 protected:
  ToolServerTest() {
    fs::create_directories(work);
    // The threads start before there is a server. Without the work guard, run() would find nothing
    // to do and return at once.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~ToolServerTest() override {
    guard_.reset();
    // Dropping the guard alone would leave run() waiting for open connections and timers, one of
    // which may be an hour away. Stopping makes it return, and the threads must be joined before
    // io and state go.
    io.stop();
    for (auto& t : threads_) t.join();
  }

  // As the set-up starts it, with the real dispatcher.
  void start() {
    auto started = start_tool_server(io, dir.path, nullptr);
    ASSERT_TRUE(started) << started.error();
    state = *started;
    key = open_door("pane-1");
  }
  // The same set-up in two steps, so that the hooks can be passed in. A test names just the hooks
  // it changes, and the others keep their defaults.
  void start(CallHooks hooks) {
    state = make_tool_state(dir.path, nullptr).value();
    auto served = serve_tool_server(io, state, std::move(hooks));
    ASSERT_TRUE(served) << served.error();
    key = open_door("pane-1");
  }
  std::string open_door(std::string_view pane) {
    auto address = open_tool_door(*state, pane, work, "claude");
    // The key is whatever follows the last slash of the door's address.
    return address.substr(address.rfind('/') + 1);
  }
  // The one Host value that the server accepts, address and port, so it can be asked for only
  // after start().
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(state->port) + "\r\n"; }
  // Uses a new connection for each request. Tests about order or reuse on one connection keep a
  // Client of their own.
  Response post(std::string_view body) {
    Client client(state->port);
    client.send(request("POST", "/" + key, host(), body));
    return client.read();
  }

  test::TempDir dir;
  fs::path work = dir.path / "wörk folder";
  asio::io_context io;
  ToolStateRef state;
  std::string key;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io.get_executor()};
  std::vector<std::thread> threads_;
};

// 40 bytes long, which the chunked and the padded requests below count on through ping.size().
const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string pong = R"({"jsonrpc":"2.0","id":1,"result":{}})";

TEST_F(ToolServerTest, RefusesEverythingButItsOwnDoorsFromItsOwnAddress) {
  start();
  std::string stale = open_door("pane-2");
  open_door("pane-2");  // replaces the first door of pane-2
  std::string closed = open_door("pane-3");
  close_tool_door(*state, closed);
  std::string encoded;
  // Writes each byte of the key as a percent sign and two hex digits, high half first: 'a' is 0x61
  // and becomes "%61". The server has to decode the path before it looks the key up.
  for (unsigned char c : key)
    encoded += "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15];

  const std::string host = "Host: 127.0.0.1:{port}\r\n";
  struct Case {
    const char* name;
    std::string method, target, head, body;
    unsigned status;
    // Refusals, the 202s and DELETE have an empty body, so just the cases that get a pong name an
    // answer.
    std::string answer = "";
  };
  // Some cases are wrong in two ways, to fix the order of the checks. GET with an Origin gives 403
  // and not 405, so Origin comes before the method. PUT with the broken body "[" gives 405 and not
  // 400, so the method comes before the body. With two Host lines the first one decides.
  const Case cases[] = {
      {"the door", "POST", "/{key}", host, ping, 200, pong},
      {"the door's key percent-encoded", "POST", "/{encoded}", host, ping, 200, pong},
      {"an unknown key", "POST", "/" + std::string(64, '0'), host, ping, 403},
      {"a replaced door", "POST", "/{stale}", host, ping, 403},
      {"a closed door", "POST", "/{closed}", host, ping, 403},
      {"Host by name", "POST", "/{key}", "Host: localhost:{port}\r\n", ping, 403},
      {"no Host", "POST", "/{key}", "", ping, 403},
      {"Host with a space after it", "POST", "/{key}", "Host: 127.0.0.1:{port} \r\n", ping, 403},
      {"Host with a leading zero", "POST", "/{key}", "Host: 127.0.0.1:0{port}\r\n", ping, 403},
      {"Host without a port", "POST", "/{key}", "Host: 127.0.0.1\r\n", ping, 403},
      {"a wrong first Host", "POST", "/{key}", "Host: localhost\r\n" + host, ping, 403},
      {"a right first host", "POST", "/{key}", "host: 127.0.0.1:{port}\r\nHost: localhost\r\n", ping, 200,
       pong},
      {"Origin null", "POST", "/{key}", host + "Origin: null\r\n", ping, 403},
      {"its own Origin", "POST", "/{key}", host + "Origin: http://127.0.0.1:{port}\r\n", ping, 403},
      {"an empty Origin", "POST", "/{key}", host + "Origin:\r\n", ping, 403},
      {"an Origin before the method", "GET", "/{key}", host + "origin: x\r\n", "", 403},
      {"GET", "GET", "/{key}", host, "", 405},
      {"the method before the body", "PUT", "/{key}", host, "[", 405},
      {"DELETE", "DELETE", "/{key}", host, "[", 200},
      {"a batch", "POST", "/{key}", host, "[" + ping + "]", 400},
      {"a number", "POST", "/{key}", host, "7", 400},
      {"not JSON", "POST", "/{key}", host, "{id: 1}", 400},
      {"no body", "POST", "/{key}", host, "", 400},
      {"a call without id", "POST", "/{key}", host, R"({"jsonrpc":"2.0","method":"tools/call","params":{}})",
       202},
      {"a call with a null id", "POST", "/{key}", host, R"({"id":null,"method":"tools/call","params":{}})",
       202},
      {"the root", "POST", "/", host, ping, 404},
      {"two segments", "POST", "/a/b", host, ping, 404},
      {"a segment after the key", "POST", "/{key}/x", host, ping, 404},
  };
  const std::map<std::string, std::string> values{{"{port}", std::to_string(state->port)},
                                                  {"{key}", key},
                                                  {"{encoded}", encoded},
                                                  {"{stale}", stale},
                                                  {"{closed}", closed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A connection for each case, so that one which the server ends after a refusal cannot disturb
    // the next.
    Client client(state->port);
    client.send(request(c.method, fill(c.target, values), fill(c.head, values), c.body));
    auto res = client.read();
    EXPECT_EQ(res.status, c.status);
    // The JSON content type is there even when the body is empty.
    EXPECT_EQ(res.content_type, "application/json");
    EXPECT_EQ(res.body, c.answer);
  }
}

TEST_F(ToolServerTest, DeleteLeavesTheDoorOpenOnTheSameConnection) {
  start();
  Client client(state->port);
  // The door stays usable after this 200. In the cases above a key stopped working through
  // close_tool_door or through a new door for the same pane.
  client.send(request("DELETE", "/" + key, host(), ""));
  EXPECT_EQ(client.read().status, 200u);
  client.send(request("POST", "/" + key, host(), ping));
  auto res = client.read();
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, pong);
}

// Requests that come together in one write, in pieces or with a chunked body are each answered once,
// in order, on the one connection.
TEST_F(ToolServerTest, RequestsTogetherOrInPiecesAnsweredInOrder) {
  start();
  const std::string call = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"no such tool"}})";
  // The ping cut into two chunks, of 5 bytes and of the other 35, written as "23", and then the
  // empty chunk that ends the body.
  const std::string chunked = "POST /" + key + " HTTP/1.1\r\n" + host() + "Transfer-Encoding: chunked\r\n\r\n" +
                              "5\r\n" + ping.substr(0, 5) + "\r\n" + to_hex(ping.size() - 5) + "\r\n" +
                              ping.substr(5) + "\r\n0\r\n\r\n";
  Client client(state->port);
  // All three requests go out in one write. The first is answered with a stream, which has to be
  // finished before the pong can follow on the same connection.
  client.send(request("POST", "/" + key, host(), call) + request("POST", "/" + key, host(), ping) + chunked);
  auto streamed = client.read();
  ASSERT_EQ(frames_of(streamed.body).size(), 2u) << streamed.body;
  EXPECT_EQ(frames_of(streamed.body)[0], ": working\n\n");
  EXPECT_EQ(client.read().body, pong);
  EXPECT_EQ(client.read().body, pong);
  const std::string whole = request("POST", "/" + key, host(), ping);
  // The cuts fall inside the request line, right after the blank line with no body yet, and three
  // bytes before the end of the body.
  for (std::size_t cut : {std::size_t{10}, whole.size() - ping.size(), whole.size() - 3}) {
    client.send(whole.substr(0, cut));
    // The pause gives the first piece time to arrive alone. Without it both pieces could reach the
    // server in a single read.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client.send(whole.substr(cut));
    EXPECT_EQ(client.read().body, pong) << "cut at " << cut;
  }
}

TEST_F(ToolServerTest, BodiesUpToFourMillionBytes) {
  start();
  // JSON allows blanks after a value, so 40 bytes of ping and 3,999,960 spaces still parse as the
  // same request, at exactly the limit.
  std::string padded = ping + std::string(4'000'000 - ping.size(), ' ');
  auto res = post(padded);
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, pong);
  // One byte more is refused.
  Client client(state->port);
  client.send(request("POST", "/" + key, host(), padded + " "));
  res = client.read();
  EXPECT_EQ(res.status, 413u);
  EXPECT_EQ(res.body, "");
}

// A request is judged on its head: whatever it declares, its answer comes before a byte of its body is
// sent, and the connection ends, since the body is never read.
TEST_F(ToolServerTest, TheHeadIsJudgedBeforeTheBodyIsRead) {
  start();
  const std::string host = "Host: 127.0.0.1:{port}\r\n";
  // A length that is itself allowed, so the refusals that carry it come from the path, the Host,
  // the Origin or the method and not from the size.
  const std::string big = "Content-Length: 4000000\r\n";
  struct Case {
    const char* name;
    std::string start, head;
    unsigned status;
  };
  const Case cases[] = {
      {"an unknown key", "POST /" + std::string(64, '0'), host + big, 403},
      {"no Host", "POST /{key}", big, 403},
      {"a wrong Host", "POST /{key}", "Host: localhost:{port}\r\n" + big, 403},
      {"an Origin", "POST /{key}", host + "Origin: null\r\n" + big, 403},
      {"the root", "POST /", host + big, 404},
      {"PUT", "PUT /{key}", host + big, 405},
      {"one byte too many", "POST /{key}", host + "Content-Length: 4000001\r\n", 413},
      {"one byte too many, hoping to go on", "POST /{key}",
       host + "Expect: 100-continue\r\nContent-Length: 4000001\r\n", 413},
      {"a wrong key, hoping to go on", "POST /" + std::string(64, '0'),
       host + "Expect: 100-continue\r\n" + big, 403},
      {"a chunked body at a wrong key", "POST /" + std::string(64, '0'),
       host + "Transfer-Encoding: chunked\r\n", 403},
  };
  const std::map<std::string, std::string> values{{"{port}", std::to_string(state->port)}, {"{key}", key}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(state->port);
    // Only the head is sent. A server that waited for the body before it answered would leave the
    // read below without a response.
    client.send(fill(c.start, values) + " HTTP/1.1\r\n" + fill(c.head, values) + "\r\n");
    // read() takes the first response of any kind, so an interim 100 would show here as a wrong
    // status.
    auto res = client.read();  // no 100 Continue comes first
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, "");
    EXPECT_TRUE(client.ended());
  }
}

// A fixed number of connections is served; those over it are told 503 at once, without a request,
// and the ones served go on as before.
TEST_F(ToolServerTest, ConnectionsOverTheCapAreTurnedAway) {
  CallHooks hooks;
  // Lowers the cap so that two clients fill it.
  hooks.connections = 2;
  start(std::move(hooks));
  auto ping_on = [&](Client& client) {
    client.send(request("POST", "/" + key, host(), ping));
    return client.read().body;
  };
  Client first(state->port), second(state->port);
  // Only the first client has sent anything, yet the second holds its place too: a connection
  // counts from when it is accepted, not from its first request.
  EXPECT_EQ(ping_on(first), pong);
  std::vector<std::unique_ptr<Client>> over;
  for (int i = 0; i < 6; ++i) over.push_back(std::make_unique<Client>(state->port));
  // How many of the six get a 503 depends on timing, so they are counted and checked against a
  // minimum below.
  unsigned told_busy = 0;
  for (auto& client : over) {
    try {
      auto res = client->read();
      EXPECT_EQ(res.status, 503u);
      ++told_busy;
    } catch (const boost::system::system_error& e) {
      // Past those being told, a connection is closed unanswered.
      EXPECT_TRUE(e.code() == http::error::end_of_stream || e.code() == asio::error::connection_reset)
          << e.code().message();
    }
    EXPECT_TRUE(client->ended());
  }
  EXPECT_GE(told_busy, 2u);
  EXPECT_EQ(ping_on(first), pong);
  EXPECT_EQ(ping_on(second), pong);
  // A place that comes free is taken again.
  first.close();
  // The server notices the closed connection a little later, so the request is tried again. A 503
  // has a body other than the pong and counts as not yet, just like a connection that is closed
  // unanswered.
  EXPECT_TRUE(soon([&] {
    try {
      return post(ping).body == pong;
    } catch (const boost::system::system_error&) {
      return false;  // closed unanswered while the 503s still went out
    }
  }));
}

TEST_F(ToolServerTest, JsonReplies) {
  start();
  const std::string server =
      R"("capabilities":{"tools":{}},"serverInfo":{"name":"corvella","version":"0.4.0"})";
  const std::string unavailable = R"("error":{"code":-32601,"message":"Not available"})";
  // An id is given back as it came, whatever its JSON type, and "jsonrpc" is in the reply even
  // when the request had none. initialize echoes the protocolVersion it is sent, even a number,
  // and falls back to "2025-06-18" when params are missing or not an object. With an id, a
  // notification's name or a method that is no text gets the code -32601.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"a","method":"ping"})", R"({"jsonrpc":"2.0","id":"a","result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05",)" + server + "}}"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":20241105}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":20241105,)" + server + "}}"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",)" + server + "}}"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":["2024-11-05"]})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",)" + server + "}}"},
      {R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":7,)" + unavailable + "}"},
      {R"({"id":8,"method":"notifications/initialized"})", R"({"jsonrpc":"2.0","id":8,)" + unavailable + "}"},
      {R"({"id":{"n":[1]},"method":5})", R"({"jsonrpc":"2.0","id":{"n":[1]},)" + unavailable + "}"},
  };
  for (const auto& [body, answer] : cases) {
    auto res = post(body);
    EXPECT_EQ(res.status, 200u) << body;
    EXPECT_EQ(res.content_type, "application/json") << body;
    EXPECT_EQ(res.body, answer) << body;
  }
  auto listed = post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"x"}})");
  // Built from the same list function as the server's answer, so this checks the envelope and that
  // the cursor changes nothing, not which tools there are.
  auto expected = json::object{{"tools", door_tool_list(*state, *find_door(*state, key))}};
  EXPECT_EQ(listed.body, to_json(json::object{{"jsonrpc", "2.0"}, {"id", 2}, {"result", expected}}));
}

TEST_F(ToolServerTest, ACallAnswersWithAnEventStream) {
  start();
  // An unknown tool does not change the HTTP status: the stream has already opened with its first
  // frame, so the failure travels inside it as isError.
  auto res = post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"no such tool"}})");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.content_type, "text/event-stream");
  EXPECT_EQ(res.cache_control, "no-cache");
  EXPECT_TRUE(res.chunked);
  auto frames = frames_of(res.body);
  ASSERT_EQ(frames.size(), 2u) << res.body;
  EXPECT_EQ(frames[0], ": working\n\n");
  const std::string lead = "event: message\ndata: ";
  ASSERT_TRUE(frames[1].starts_with(lead)) << frames[1];
  // The rest of the frame still ends with its two newlines, which the parser accepts as blanks.
  auto reply = parse_json(frames[1].substr(lead.size())).value();
  EXPECT_EQ(to_json(reply.at("id")), "3");
  EXPECT_EQ(reply.at("result").at("isError"), true);
  EXPECT_EQ(reply.at("result").at("content").at(0).at("type"), "text");
}

// What the dispatcher is handed from a call's params.
TEST_F(ToolServerTest, TheDispatcherGetsTheNameAndTheArgumentsAsTheyCame) {
  // The dispatcher runs on the server's threads while the test reads `seen`, so both sides take
  // this lock.
  std::mutex lock;
  std::vector<std::pair<std::string, std::string>> seen;
  start({.dispatch = [&](std::string name, json::value arguments, DoorRef, ToolStateRef,
                         StopRef) -> asio::awaitable<Result<json::array>> {
    std::lock_guard hold(lock);
    seen.emplace_back(name, to_json(arguments));
    co_return text_content("ran");
  }});
  // Without an id, or with a null one, there is nobody to answer: the request gets 202 and must
  // not reach the dispatcher.
  for (const char* unrun : {R"({"method":"tools/call","params":{"name":"a"}})",
                            R"({"id":null,"method":"tools/call","params":{"name":"a"}})"}) {
    EXPECT_EQ(post(unrun).status, 202u);
  }
  // Arguments that are missing become {}, while a null that was sent stays null. A name that is no
  // text becomes empty, and params that are no object give an empty name and {}.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {R"({"name":"look","arguments":{"path":"a b"}})", "look", R"({"path":"a b"})"},
      {R"({"name":"look","arguments":[1,"two"]})", "look", R"([1,"two"])"},
      {R"({"name":"look"})", "look", "{}"},
      {R"({"name":5,"arguments":null})", "", "null"},
      {R"("look")", "", "{}"},
  };
  for (const auto& [params, name, arguments] : cases) {
    auto res = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}");
    EXPECT_EQ(frames_of(res.body).back(), result_of(1, text_content("ran"), false)) << params;
    std::lock_guard hold(lock);
    ASSERT_FALSE(seen.empty()) << params;
    EXPECT_EQ(seen.back(), std::make_pair(name, arguments)) << params;
  }
  // Five cases, five runs. Had the two calls without an id been dispatched, there would be seven.
  EXPECT_EQ(seen.size(), std::size(cases)) << "a call without an id ran";
}

TEST_F(ToolServerTest, ProgressComesOnEveryTickUntilTheResult) {
  start({.dispatch = [](std::string, json::value, DoorRef, ToolStateRef,
                        StopRef) -> asio::awaitable<Result<json::array>> {
           // With a tick every 50 ms, 280 ms leave room for five ticks, so seven frames with the
           // opening and the result. The check asks for four, which allows for a slow machine.
           co_await sleep_for(std::chrono::milliseconds(280));
           co_return text_content("done");
         },
         .tick = std::chrono::milliseconds(50)});
  // The optional tells a token that is null, which still gets progress, from no token at all,
  // which gets plain waiting comments.
  const std::pair<std::string, std::optional<json::value>> cases[] = {
      {R"({"progressToken":7})", json::value(7)},
      {R"({"progressToken":"t-1"})", json::value("t-1")},
      {R"({"progressToken":null})", json::value(nullptr)},
      {R"({"other":1})", std::nullopt},
  };
  for (const auto& [meta, token] : cases) {
    SCOPED_TRACE(meta);
    auto res = post(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"slow","_meta":)" +
                    meta + "}}");
    auto frames = frames_of(res.body);
    ASSERT_GE(frames.size(), 4u) << res.body;
    EXPECT_EQ(frames.front(), ": working\n\n");
    EXPECT_EQ(frames.back(), result_of(5, text_content("done"), false));
    // Skips the opening frame and the result. The progress count starts at 1 and grows by one a
    // tick, so it equals the frame's index.
    for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
      EXPECT_EQ(frames[i], token ? progress(*token, static_cast<int>(i)) : ": waiting\n\n");
    }
  }
}

TEST_F(ToolServerTest, AClientThatGoesAwayAbandonsItsCall) {
  // Written on a server thread and read by the test, hence atomic. `told` is set before
  // `finished`, so whoever sees `finished` can read a settled `told`.
  std::atomic<bool> told{false}, finished{false};
  // No tick comes during the test: only the watch on the socket can see the client go.
  start({.dispatch = [&](std::string, json::value, DoorRef, ToolStateRef,
                         StopRef abandoned) -> asio::awaitable<Result<json::array>> {
           // Ends by itself after 500 waits of 10 ms, about five seconds, so a signal that never
           // comes shows as `told` being false and not as a hang.
           for (int i = 0; i < 500 && !abandoned->signalled(); ++i)
             co_await sleep_for(std::chrono::milliseconds(10));
           told = abandoned->signalled();
           finished = true;
           co_return text_content("done");
         },
         .tick = std::chrono::hours(1)});
  Client client(state->port);
  client.send(
      request("POST", "/" + key, host(), R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})"));
  // Waiting for the first frame makes sure that the call's stream has opened before the client
  // goes away.
  EXPECT_EQ(client.read_until(": working\n\n").body, ": working\n\n");
  client.close();
  ASSERT_TRUE(soon([&] { return finished.load(); }));
  EXPECT_TRUE(told);
  // The server goes on serving.
  EXPECT_EQ(post(ping).body, pong);
}

TEST_F(ToolServerTest, AFailureNamesPathsInsideTheFolderFromTheFolder) {
  start({.dispatch = [this](std::string, json::value, DoorRef, ToolStateRef,
                            StopRef) -> asio::awaitable<Result<json::array>> {
    // The folder is named once with a path after it and once alone. The first becomes
    // "./notes.txt" and the second ".", so both forms of the replacement are covered.
    co_return fail("Cannot read " + work.string() + "/notes.txt, as " + work.string() + " is locked.");
  }});
  auto res = post(R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"read"}})");
  EXPECT_EQ(frames_of(res.body).back(),
            result_of("c", text_content("Cannot read ./notes.txt, as . is locked."), true));
}

}  // namespace
