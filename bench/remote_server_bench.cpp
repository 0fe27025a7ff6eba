// 20,000 keep-alive GET /a/b on one connection through the network server's guard and router (a 404),
// beside a bare Beast server on loopback that answers every request 404, with the same client in the
// same run as the floor. It reports; it never fails because a machine is slow.
#include <algorithm>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "remote/router.h"

using namespace corvella;
namespace beast = boost::beast;
namespace web = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr int requests = 20'000;

// The stream is taken by value, so the coroutine's frame owns the socket and closes it when the
// loop returns.
asio::awaitable<void> bare_connection(beast::tcp_stream stream) {
  // Kept outside the loop because a read may take in bytes past the end of one request, and the
  // next read needs them.
  beast::flat_buffer buffer;
  for (;;) {
    web::request<web::empty_body> req;
    // as_tuple hands errors back as values, so the client closing its connection ends the loop
    // quietly instead of throwing.
    auto [ec, n] = co_await web::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    web::response<web::empty_body> res{web::status::not_found, req.version()};
    res.keep_alive(req.keep_alive());
    // Writes Content-Length: 0 for the empty body. Without it the client could not tell where the
    // answer ends on a connection that stays open.
    res.prepare_payload();
    auto [failed, m] = co_await web::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (failed) co_return;
  }
}

asio::awaitable<void> bare_server(tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // An error here lands in ec and is ignored: the connection is served with or without the
    // option.
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), bare_connection(beast::tcp_stream(std::move(socket))), asio::detached);
  }
}

// Each request timed from its first byte to the answer's last; failures counted.
std::pair<std::vector<double>, int> run_client(unsigned short port, int count) {
  std::vector<double> ms;
  int failed = 0;
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  socket.set_option(tcp::no_delay(true));
  // HTTP/1.1 keeps a connection open unless told otherwise, so no Connection header is needed for
  // all the requests to share this socket.
  const std::string request = "GET /a/b HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  beast::flat_buffer buffer;
  for (int i = 0; i < count; ++i) {
    auto start = bench::Clock::now();
    asio::write(socket, asio::buffer(request));
    web::response<web::string_body> res;
    // A broken connection throws here and ends the run; failed counts only answers that arrived
    // with a status other than 404, and their times are left out.
    web::read(socket, buffer, res);
    double took = bench::ms_since(start);
    if (res.result() == web::status::not_found) ms.push_back(took);
    else ++failed;
  }
  return {ms, failed};
}

void report(const char* what, std::vector<double> ms, int failed, double floor_p50, double floor_p99) {
  std::sort(ms.begin(), ms.end());
  // Nearest rank on the sorted times: of 20,000, q 0.5 takes index 10,000 and q 0.99 index 19,800.
  // The min keeps the index inside a short list.
  auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, std::size_t(q * double(ms.size())))]; };
  std::printf("%-8s %zu requests: p50 %.4f ms, p99 %.4f ms", what, ms.size(), at(0.5), at(0.99));
  // The floor's own report passes 0 and so prints no ratio.
  if (floor_p50 > 0) std::printf(" (%.2fx and %.2fx the floor)", at(0.5) / floor_p50, at(0.99) / floor_p99);
  if (failed) std::printf(", %d failed", failed);
  std::printf("\n");
}

int run_bench() {
  asio::io_context io;
  tcp::acceptor bare(io, {asio::ip::address_v4::loopback(), 0});
  // Port 0 let the system pick a free port, which must be read before the acceptor is moved away.
  const auto bare_port = bare.local_endpoint().port();
  asio::co_spawn(io, bare_server(std::move(bare)), asio::detached);
  tcp::acceptor routed(io, {asio::ip::address_v4::loopback(), 0});
  const auto routed_port = routed.local_endpoint().port();
  auto stop = std::make_shared<StopHandle>();
  asio::co_spawn(io, serve_listener(std::move(routed), build_router(std::make_shared<RemoteState>(), "tail1.ts.net"), stop),
                 asio::detached);

  bench::IoThreads threads(io);
  // Both warm-up results are dropped.
  run_client(bare_port, 200);  // warm-up
  run_client(routed_port, 200);
  auto [floor_ms, floor_failed] = run_client(bare_port, requests);
  auto [ms, failed] = run_client(routed_port, requests);
  std::vector<double> sorted = floor_ms;
  std::sort(sorted.begin(), sorted.end());
  // The same ranks as in report, so both ratios compare like with like.
  const double p50 = sorted.empty() ? 0 : sorted[sorted.size() / 2];
  const double p99 = sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, std::size_t(0.99 * double(sorted.size())))];
  report("floor", floor_ms, floor_failed, 0, 0);
  report("router", ms, failed, p50, p99);
  stop->signal();
  threads.stop();
  return 0;
}

}  // namespace

int main() { return bench::reporting_faults("remote_server_bench", run_bench); }
