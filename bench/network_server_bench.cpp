// The network server under load, beside a bare Beast server in the same run as the floor: requests per
// second of a paired computer's POST "/sync/hello" (token checked, a small JSON answer) over 20
// keep-alive connections, in rounds of 2 s that alternate between the two so that a change in the
// machine's load falls on both, and the memory held by 1,000 idle connections. It reports; it never
// fails because a machine is slow.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "remote/guard.h"
#include "remote/router.h"
#include "store/store.h"
#include "sync/sync.h"
#include "test_support.h"
#include "util/text.h"

using namespace corvella;
namespace beast = boost::beast;
namespace web = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr int clients = 20;
constexpr auto run_time = 2s;
constexpr int rounds = 5;
constexpr int idle = 1000;
// The same text goes into the Bearer header in rate() and, hashed, into the paired computer's
// record in run_bench(); the two must match for the routed server's token check.
const std::string token(64, 'a');

// Serves one connection until a read or write fails, which includes the client closing it; the
// stream is owned by the coroutine frame, so returning closes the socket. No timeout is set, so an
// idle connection stays open for idle_cost().
asio::awaitable<void> bare_connection(beast::tcp_stream stream) {
  // Lives across requests because a read may take in bytes beyond the current message.
  beast::flat_buffer buffer;
  for (;;) {
    web::request<web::string_body> req;
    auto [ec, n] = co_await web::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    web::response<web::string_body> res{web::status::ok, req.version()};
    res.set(web::field::content_type, "application/json");
    res.body() = R"({"hello":true})";
    res.keep_alive(req.keep_alive());
    // Comes after the body is set, since it derives Content-Length from it; without a length a
    // keep-alive client could not tell where the answer ends.
    res.prepare_payload();
    auto [failed, m] = co_await web::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (failed) co_return;
  }
}

// Accepts until the acceptor is closed: the pending accept then completes with an error and the
// loop ends.
asio::awaitable<void> bare_server(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor->get_executor(), bare_connection(beast::tcp_stream(std::move(socket))), asio::detached);
  }
}

// Answers per second over `clients` connections, and how many were not a 200.
std::pair<double, long> rate(unsigned short port) {
  // Built once and sent unchanged by each thread; Content-Length 2 is the body "{}".
  const std::string request = "POST /sync/hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    // Capturing locals by reference holds because the threads are joined before rate() returns.
    threads.emplace_back([&] {
      try {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        socket.set_option(tcp::no_delay(true));
        beast::flat_buffer buffer;
        while (!go) std::this_thread::yield();
        // Each thread sets its own deadline once it sees go, so one that connects late still gets
        // its full 2 s. A request begun just before the deadline is finished and counted.
        const auto until = bench::Clock::now() + run_time;
        while (bench::Clock::now() < until) {
          asio::write(socket, asio::buffer(request));
          web::response<web::string_body> res;
          web::read(socket, buffer, res);
          ++(res.result() == web::status::ok ? done : failed);
        }
      } catch (const std::exception&) {
        // A connect, write or read error counts once and ends this connection for the rest of the
        // round, so one failure can also cost many answers.
        ++failed;
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  return {static_cast<double>(done) / std::chrono::duration<double>(run_time).count(), failed.load()};
}

// The kernel gives this figure in kB: substr(6) drops "VmRSS:", stoull skips the blanks and stops
// at the unit. Gives 0 if the line is not found.
std::uint64_t resident_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// Memory each of `idle` connections that have sent nothing holds, in bytes; spread over source
// addresses, as the network server takes only so many from one.
double idle_cost(unsigned short port) {
  asio::io_context io;
  std::vector<tcp::socket> held;
  // Reserved up front so that the list does not reallocate between the two memory readings.
  held.reserve(idle);
  const std::uint64_t before = resident_bytes();
  for (int i = 0; i < idle; ++i) {
    tcp::socket s(io);
    s.open(tcp::v4());
    s.bind({asio::ip::make_address_v4("127.0.1." + std::to_string(1 + i / 50)), 0});
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    held.push_back(std::move(s));
  }
  std::this_thread::sleep_for(500ms);  // every connection accepted and waiting
  const std::uint64_t after = resident_bytes();
  for (auto& s : held) {
    boost::system::error_code ec;
    s.close(ec);
  }
  // Gives the server time to notice the closed connections before the next measurement.
  std::this_thread::sleep_for(300ms);
  // The values are unsigned, so a drop in memory would wrap to a huge number; it is reported as 0
  // instead.
  return after > before ? static_cast<double>(after - before) / idle : 0;
}

int run_bench() {
  // Room for both ends of the idle connections in this one process.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // A process may raise its soft limit up to the hard one without privileges; 1,000 idle
  // connections need about 2,000 descriptors here.
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  test::TempDir data;
  auto remote = std::make_shared<RemoteState>();
  remote->sync = sync::start_sync(data.path, std::make_shared<Store>(data.path));
  sync::Peer computer;
  computer.id = "c1";
  computer.name = "Desk";
  computer.inh = sha256_hex(token);
  remote->sync->device_list.peers.push_back(computer);
  // Answers the same small JSON as the bare server, so that the payload does not account for a
  // difference between the two.
  remote->sync_route = [](std::string, http::Headers, std::string) -> asio::awaitable<Answer> {
    co_return json_answer(200, json::object{{"hello", true}});
  };

  asio::io_context io;
  auto bare = std::make_shared<tcp::acceptor>(io, tcp::endpoint{asio::ip::address_v4::loopback(), 0});
  const auto bare_port = bare->local_endpoint().port();
  asio::co_spawn(io, bare_server(bare), asio::detached);
  tcp::acceptor routed(io, {asio::ip::address_v4::loopback(), 0});
  // Read before the acceptor is moved into serve_listener below.
  const auto routed_port = routed.local_endpoint().port();
  auto stop = std::make_shared<StopHandle>();
  asio::co_spawn(io, serve_listener(std::move(routed), build_router(remote, "tail1.ts.net"), stop), asio::detached);
  bench::IoThreads threads(io, 2);

  rate(bare_port);  // warm-up
  rate(routed_port);
  std::vector<double> floors, served, ratios;
  long floor_failed = 0, routed_failed = 0;
  for (int round = 0; round < rounds; ++round) {
    // Which goes first alternates too.
    const bool bare_first = round % 2 == 0;
    auto first = rate(bare_first ? bare_port : routed_port);
    auto second = rate(bare_first ? routed_port : bare_port);
    // Puts the results back under their own names: in round 1 the routed server went first, so
    // floor refers to second.
    auto& [floor, f1] = bare_first ? first : second;
    auto& [routed_rate, f2] = bare_first ? second : first;
    floors.push_back(floor);
    served.push_back(routed_rate);
    // Above 1 means the server is slower: 30,000/s bare against 25,000/s gives 1.2. The lower
    // bound of 1 avoids dividing by zero when nothing was answered.
    ratios.push_back(floor / std::max(1.0, routed_rate));
    floor_failed += f1;
    routed_failed += f2;
  }
  // Takes a copy, so sorting leaves the caller's rounds in order; with 5 rounds index 2 is the
  // middle one.
  const auto median = [](std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
  };
  std::printf("network_server_bench: POST /sync/hello, %d connections, %d rounds of %lld s each: bare median %.0f/s, "
              "server median %.0f/s; bare/server min %.2f, median %.2f, max %.2f (aim 1.2 or under)",
              clients, rounds, static_cast<long long>(run_time.count()), median(floors), median(served),
              std::ranges::min(ratios), median(ratios), std::ranges::max(ratios));
  if (floor_failed || routed_failed) std::printf(", %ld and %ld not answered 200", floor_failed, routed_failed);
  std::printf("\n");
  const double bare_idle = idle_cost(bare_port);
  const double routed_idle = idle_cost(routed_port);
  std::printf("network_server_bench: %d idle connections: bare %.1f KB each, server %.1f KB each (aim under 20 KB)\n",
              idle, bare_idle / 1024, routed_idle / 1024);
  // Both listeners are told to end while the io threads still run, since the posted close needs
  // one of them to carry it out.
  stop->signal();
  asio::post(io, [bare] {
    boost::system::error_code ignored;
    bare->close(ignored);
  });
  threads.stop();
  return 0;
}

}  // namespace

int main() { return bench::reporting_faults("network_server_bench", run_bench); }
