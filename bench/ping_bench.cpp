// GET /ping with a device cookie, among 200 paired devices with five browser digests each, beside
// GET /a/b (the router's plain 404) on the same server and keep-alive connection, the two taken in turn
// in one run. The cookie is the last device's, so every stored digest is looked at. It reports; it
// never fails because a machine is slow.
#include <algorithm>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "remote/router.h"
#include "util/text.h"

using namespace corvella;
namespace beast = boost::beast;
namespace web = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr int devices = 200;
constexpr int rounds = 10'000;

// The token comes from the index alone, so the pairing and the client's cookie reach the same
// value without passing it between them.
std::string token_of(int i) { return sha256_hex("device " + std::to_string(i)); }

// Peers are appended in index order under one hold of the list's lock, so device 199 ends up last.
void pair_devices(sync::Sync& sync) {
  std::lock_guard hold(sync.device_list_lock);
  for (int i = 0; i < devices; ++i) {
    sync::Peer p;
    p.id = "d" + std::to_string(i);
    p.name = "Device " + std::to_string(i);
    p.kind = i % 2 ? "browser" : "desktop";
    p.may.remote = true;
    // The peer keeps the digest of the token, while the cookie carries the token itself.
    p.inh = sha256_hex(token_of(i));
    // These digests come from other strings than the tokens, so they add 1,000 entries to the list
    // and none equals the digest of the cookie's token.
    for (int w = 0; w < 5; ++w) p.web.push_back(sha256_hex("web " + std::to_string(i) + " " + std::to_string(w)));
    sync.device_list.peers.push_back(std::move(p));
  }
}

struct Timed {
  std::vector<double> ms;
  int failed = 0;
};

// A floor of 0 leaves the ratio out, as for the floor's own line.
void report(const char* what, const Timed& t, double floor) {
  const double p50 = bench::median(t.ms);
  std::vector<double> sorted = t.ms;
  std::sort(sorted.begin(), sorted.end());
  // With 10,000 samples this is index 9,900 of the sorted times; with none it is 0, so the vector
  // is not indexed when empty.
  const double p99 = sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, std::size_t(0.99 * double(sorted.size())))];
  std::printf("%-6s %zu requests: median %.4f ms, p99 %.4f ms", what, t.ms.size(), p50, p99);
  if (floor > 0) std::printf(" (%.2fx the median of GET /a/b; aim 1.3x)", p50 / floor);
  if (t.failed) std::printf(", %d failed", t.failed);
  std::printf("\n");
}

int run_bench() {
  test::TempDir data;
  auto remote = std::make_shared<RemoteState>();
  remote->sync = sync::start_sync(data.path, std::make_shared<Store>(data.path));
  pair_devices(*remote->sync);

  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  // The system picks the port, and it has to be read before the acceptor is moved into the
  // listener.
  const auto port = acceptor.local_endpoint().port();
  auto stop = std::make_shared<StopHandle>();
  asio::co_spawn(io, serve_listener(std::move(acceptor), build_router(remote, "tail1.ts.net"), stop), asio::detached);
  bench::IoThreads threads(io);

  // Only blocking calls use this context, so nothing needs to run it.
  asio::io_context client;
  tcp::socket socket(client);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  socket.set_option(tcp::no_delay(true));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string ping = "GET /ping HTTP/1.1\r\n" + host + "Cookie: corvella_device=" + token_of(devices - 1) + "\r\n\r\n";
  const std::string plain = "GET /a/b HTTP/1.1\r\n" + host + "\r\n";
  // One buffer serves all the responses on the connection, since a read may take in bytes past the
  // end of its message and the next read needs them.
  beast::flat_buffer buffer;
  // The time runs from before the write until the whole response is parsed. An unexpected status
  // adds to `failed` and leaves its time out of the figures; a null `into` discards both. Socket
  // and parse errors throw.
  auto once = [&](const std::string& request, web::status want, Timed* into) {
    auto start = bench::Clock::now();
    asio::write(socket, asio::buffer(request));
    web::response<web::string_body> res;
    web::read(socket, buffer, res);
    const double took = bench::ms_since(start);
    if (!into) return;
    if (res.result() == want) into->ms.push_back(took);
    else ++into->failed;
  };
  for (int i = 0; i < 500; ++i) {  // warm-up
    once(ping, web::status::ok, nullptr);
    once(plain, web::status::not_found, nullptr);
  }
  Timed pinged, floor;
  for (int i = 0; i < rounds; ++i) {
    once(ping, web::status::ok, &pinged);
    once(plain, web::status::not_found, &floor);
  }
  report("a/b", floor, 0);
  report("ping", pinged, bench::median(floor.ms));
  // The listener is signalled while the threads that run its coroutine are still up.
  stop->signal();
  threads.stop();
  return 0;
}

}  // namespace

int main() { return bench::reporting_faults("ping_bench", run_bench); }
