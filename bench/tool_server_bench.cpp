// "tools/call" of a trivial tool through one door of the local tool server: 1000 calls one after
// another on one connection, then 50 clients at once, each on a connection of its own. The same client
// is timed beside a bare Beast handler on loopback that answers every POST with a fixed small event
// stream, which is the floor. It reports; it never fails because a machine is slow.
#include <algorithm>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "hub/server.h"

using namespace corvella;
using namespace corvella::hub;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

// The two loads differ in size: one client makes 1000 calls, while 50 clients of 200 calls each
// make 10,000 together.
constexpr int sequential_calls = 1000;
constexpr int clients = 50;
constexpr int calls_per_client = 200;

// Used from both ends: the bare handler sends this text, and the client looks for it byte for byte
// in each body. A change of key order, spacing or id in the tool server's answer would make its
// calls count as failed, and the id has to stay the 1 that the request carries.
const std::string answer =
    R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"ok"}],"isError":false}})";

// Finishes without waiting on anything, so the time measured is the server's own work around the
// tool. The one text item has to match the content inside `answer`.
asio::awaitable<Result<json::array>> trivial(std::string, json::value, DoorRef, ToolStateRef, StopRef) {
  json::array content;
  content.emplace_back(json::object{{"type", "text"}, {"text", "ok"}});
  co_return content;
}

// The floor: read a request, answer with a fixed stream, as long as the connection lasts.
asio::awaitable<void> bare_connection(beast::tcp_stream stream) {
  // Lives as long as the connection, because a read may take in bytes past the end of one request
  // and the next read needs them.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    // Errors come back as values here, so a client that hangs up ends the coroutine quietly
    // instead of throwing.
    auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    res.body() = ": working\n\nevent: message\ndata: " + answer + "\n\n";
    res.keep_alive(req.keep_alive());
    // Sets the Content-Length. Without it the client would read until the connection closes, while
    // this side keeps it open for the next request.
    res.prepare_payload();
    auto [failed, m] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (failed) co_return;
  }
}

// Takes the acceptor by value, so it lives in the coroutine's frame for as long as connections are
// accepted.
asio::awaitable<void> bare_server(tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true), ec);
    // Each connection runs as a coroutine of its own, so the next accept does not wait for this
    // client to finish.
    asio::co_spawn(acceptor.get_executor(), bare_connection(beast::tcp_stream(std::move(socket))),
                   asio::detached);
  }
}

struct Timings {
  std::vector<double> ms;  // one per answered call
  int failed = 0;
};

// One client on one connection: `calls` calls, each timed from the request's first byte to the answer's last.
Timings run_client(std::uint16_t port, const std::string& target, int calls) {
  // A broken connection ends the client's loop and adds a single failure: after 5 good calls of
  // 200 the result is 5 times and 1 failed, with the other 194 calls in neither figure.
  Timings t;
  try {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    socket.set_option(tcp::no_delay(true));
    std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"trivial","arguments":{}}})";
    // Built once, headers and body in one string, so that each call sends the same bytes in one
    // write and no formatting falls inside the timing.
    std::string request =
        "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    beast::flat_buffer buffer;
    for (int i = 0; i < calls; ++i) {
      auto start = bench::Clock::now();
      asio::write(socket, asio::buffer(request));
      http::response<http::string_body> res;
      http::read(socket, buffer, res);
      // The clock stops before the answer is checked, so the search through the body is not part
      // of the call's time.
      double took = bench::ms_since(start);
      if (res.result() == http::status::ok && res.body().find(answer) != std::string::npos) {
        t.ms.push_back(took);
      } else {
        ++t.failed;
      }
    }
  } catch (const std::exception&) {
    ++t.failed;
  }
  return t;
}

void measure(const char* what, std::uint16_t port, const std::string& target, int count, int calls) {
  run_client(port, target, 20);  // warm-up
  // One slot for each thread, made before the threads start and not resized after, so they write
  // without a lock; the slots are read only after the joins.
  std::vector<Timings> each(count);
  // Starting the threads and opening the connections fall inside this span, so they weigh on
  // calls/s but not on p50 and p99.
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) threads.emplace_back([&, i] { each[i] = run_client(port, target, calls); });
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  int failed = 0;
  for (auto& t : each) {
    all.insert(all.end(), t.ms.begin(), t.ms.end());
    failed += t.failed;
  }
  std::sort(all.begin(), all.end());
  // Takes the value at index q times the count from the sorted times, held to the last one. With
  // 1000 times p50 is index 500; with 10 times p99 is 9.9, cut to index 9. No times at all give 0.
  auto at = [&](double q) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, std::size_t(q * static_cast<double>(all.size())))];
  };
  std::string note = failed ? ", " + std::to_string(failed) + " failed" : "";
  std::printf("%-12s %2d client%s: %5zu calls, %8.0f calls/s, p50 %.3f ms, p99 %.3f ms%s\n", what, count,
              count == 1 ? " " : "s", all.size(), static_cast<double>(all.size()) / seconds, at(0.50), at(0.99), note.c_str());
}

}  // namespace

namespace {

int run_bench() {
  test::TempDir tmp;
  const fs::path& data = tmp.path;
  asio::io_context io;
  auto state = make_tool_state(data, nullptr);
  if (!state) {
    std::printf("tool server: %s\n", state.error().c_str());
    return 0;
  }
  if (auto served = serve_tool_server(io, *state, {.dispatch = trivial}); !served) {
    std::printf("tool server: %s\n", served.error().c_str());
    return 0;
  }
  auto address = open_tool_door(**state, "bench", data, "claude");
  // Keeps the last slash and what follows it, which is the request target that the client puts
  // after POST.
  std::string door = address.substr(address.rfind('/'));

  // Port 0 lets the system pick a free port. It has to be read before the acceptor is moved into
  // the coroutine below.
  tcp::acceptor bare(io, {asio::ip::address_v4::loopback(), 0});
  std::uint16_t bare_port = bare.local_endpoint().port();
  asio::co_spawn(io, bare_server(std::move(bare)), asio::detached);

  // At least two threads, also where hardware_concurrency does not know the number and returns 0.
  bench::IoThreads workers(io, std::max(2u, std::thread::hardware_concurrency()));

  measure("tool server", (*state)->port, door, 1, sequential_calls);
  measure("bare Beast", bare_port, "/", 1, sequential_calls);
  measure("tool server", (*state)->port, door, clients, calls_per_client);
  measure("bare Beast", bare_port, "/", clients, calls_per_client);
  return 0;
}

}  // namespace

int main() { return bench::reporting_faults("tool_server_bench", run_bench); }
