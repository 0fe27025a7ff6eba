// The phone's command channel on loopback, beside a bare Beast WebSocket server in the same run:
// a `waiting_card` call answered over the phone socket against an echo of the same text, one relayed
// "reply" reaching 20 connected phones against the bare server writing the same frame to 20 clients,
// and a 1 MB answer streamed as 50,000 pieces to one phone, each piece's lag from its relay to the
// phone's reading of it, against the bare server writing each piece as a message of its own. It
// reports; it never fails because a machine is slow.
#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/app_state.h"
#include "core/application.h"
#include "remote/router.h"
#include "util/text.h"

using namespace corvella;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr int round_trips = 3000;
constexpr int fan_rounds = 300;
constexpr int phones = 20;
const std::string token = std::string(64, 'b');

using Socket = websocket::stream<beast::tcp_stream>;

// The floor's server: every text echoed, and `fan_out` writes one text to every connection.
// A bare connection's writes, one at a time on its strand.
struct BareOut {
  explicit BareOut(std::shared_ptr<Socket> s) : ws(std::move(s)) {}
  std::shared_ptr<Socket> ws;
  std::deque<std::shared_ptr<const std::string>> queued;
  bool writing = false;
  void write_next(const std::shared_ptr<BareOut>& self) {
    if (writing || queued.empty()) return;
    writing = true;
    auto text = queued.front();
    queued.pop_front();
    ws->async_write(asio::buffer(*text), [self, text](beast::error_code, std::size_t) {
      self->writing = false;
      self->write_next(self);
    });
  }
};

struct Bare {
  std::mutex lock;
  std::vector<std::shared_ptr<BareOut>> sockets;

  asio::awaitable<void> serve(std::shared_ptr<Socket> ws) {
    auto [failed] = co_await ws->async_accept(asio::as_tuple(asio::use_awaitable));
    if (failed) co_return;
    {
      std::lock_guard hold(lock);
      sockets.push_back(std::make_shared<BareOut>(ws));
    }
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto [wrote, m] = co_await ws->async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
      if (wrote) co_return;
    }
  }
  asio::awaitable<void> accept(tcp::acceptor acceptor) {
    for (;;) {
      auto strand = asio::make_strand(acceptor.get_executor());
      auto [ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(strand, serve(std::make_shared<Socket>(std::move(socket))), asio::detached);
    }
  }
  void fan_out(const std::string& text) {
    auto copy = std::make_shared<const std::string>(text);
    std::lock_guard hold(lock);
    for (auto& out : sockets) {
      asio::post(out->ws->get_executor(), [out, copy] {
        out->queued.push_back(copy);
        out->write_next(out);
      });
    }
  }
};

Socket open_client(asio::io_context& io, unsigned short port, bool paired) {
  Socket ws(io);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  if (paired) {
    ws.set_option(websocket::stream_base::decorator([port](websocket::request_type& request) {
      request.set(beast::http::field::cookie, "corvella_device=" + token);
      request.set(beast::http::field::origin, "http://127.0.0.1:" + std::to_string(port));
    }));
  }
  ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  return ws;
}

std::vector<double> time_round_trips(unsigned short port, bool paired, const std::string& text) {
  asio::io_context io;
  auto ws = open_client(io, port, paired);
  std::vector<double> ms;
  for (int i = 0; i < round_trips + 200; ++i) {
    auto start = bench::Clock::now();
    ws.write(asio::buffer(text));
    beast::flat_buffer buffer;
    ws.read(buffer);
    if (i >= 200) ms.push_back(bench::ms_since(start));
  }
  ws.close(websocket::close_code::normal);
  return ms;
}

// 20 clients, each reading on a thread of its own; `send` makes one frame reach them all. Each round
// is timed from the send to the last client's read.
template <class F>
std::vector<double> time_fan_out(unsigned short port, bool paired, F send) {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<Socket> clients;
  for (int i = 0; i < phones; ++i) {
    loops.push_back(std::make_unique<asio::io_context>());
    clients.push_back(open_client(*loops.back(), port, paired));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every session is registered
  std::mutex lock;
  std::condition_variable done;
  int got = 0;
  bench::Clock::time_point last;
  std::vector<std::thread> readers;
  for (auto& ws : clients) {
    readers.emplace_back([&] {
      for (;;) {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws.read(buffer, ec);
        if (ec) return;
        std::lock_guard hold(lock);
        ++got;
        last = bench::Clock::now();
        done.notify_all();
      }
    });
  }
  std::vector<double> ms;
  for (int round = 0; round < fan_rounds + 20; ++round) {
    // A lone reply: the one before it is more than a frame ago, so the phones' news does not gather it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
      std::lock_guard hold(lock);
      got = 0;
    }
    auto start = bench::Clock::now();
    send();
    std::unique_lock hold(lock);
    done.wait(hold, [&] { return got == phones; });
    if (round >= 20) ms.push_back(std::chrono::duration<double, std::milli>(last - start).count());
  }
  for (auto& ws : clients) beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both);
  for (auto& t : readers) t.join();
  return ms;
}

constexpr int answer_pieces = 50000;
constexpr int pieces_a_tick = 50;  // a run's pieces come in bursts: 50 every millisecond, 1 MB a second

// The piece's number, from its text "<number>:<filler>".
int piece_number(std::string_view text) {
  int n = 0;
  for (char c : text) {
    if (c == ':') break;
    n = n * 10 + (c - '0');
  }
  return n;
}

json::value answer_piece(int i) {
  std::string text = std::to_string(i) + ":";
  text.resize(20, 'w');
  return json::object{{"pane", "p"}, {"news", json::object{{"text", text}}}};
}

// One phone reads the answer; `send(i)` hands piece i on. Each piece's lag, from the moment it was handed
// on until the phone had read and parsed the message that carried it.
template <class F>
std::vector<double> time_answer(unsigned short port, bool paired, F send) {
  asio::io_context io;
  auto ws = open_client(io, port, paired);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<bench::Clock::time_point> sent(answer_pieces), read(answer_pieces);
  std::thread reader([&] {
    int got = 0;
    while (got < answer_pieces) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws.read(buffer, ec);
      if (ec) return;
      auto frame = parse_json(beast::buffers_to_string(buffer.data()));
      const auto now = bench::Clock::now();
      if (!frame || !frame->is_object()) continue;
      auto take = [&](const json::value& payload) {
        const auto* news = payload.is_object() ? payload.get_object().if_contains("news") : nullptr;
        auto text = news ? text_member(*news, "text") : std::nullopt;
        if (!text) return;
        read[piece_number(*text)] = now;
        ++got;
      };
      const auto& ev = frame->at("ev");
      if (ev == "replies") {
        for (const auto& payload : frame->at("data").as_array()) take(payload);
      } else if (ev == "reply") {
        take(frame->at("data"));
      }
    }
  });
  const auto start = bench::Clock::now();
  for (int i = 0; i < answer_pieces; ++i) {
    if (i % pieces_a_tick == 0) std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * (i / pieces_a_tick)));
    sent[i] = bench::Clock::now();
    send(i);
  }
  reader.join();
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both);
  std::vector<double> lags;
  lags.reserve(answer_pieces);
  for (int i = 0; i < answer_pieces; ++i) lags.push_back(std::chrono::duration<double, std::milli>(read[i] - sent[i]).count());
  return lags;
}

void report(const char* what, std::vector<double> ours, std::vector<double> floor) {
  const double m = bench::median(ours), f = bench::median(floor);
  std::sort(ours.begin(), ours.end());
  std::sort(floor.begin(), floor.end());
  const double p = ours[ours.size() * 99 / 100], fp = floor[floor.size() * 99 / 100];
  std::printf("%s: median %.3f ms (bare Beast %.3f ms, %.2fx), p99 %.3f ms (bare %.3f ms, %.2fx)\n", what, m, f,
              f > 0 ? m / f : 0, p, fp, fp > 0 ? p / fp : 0);
}

}  // namespace

int main() {
  return bench::reporting_faults("phone_socket_bench", [] {
    test::KeyHome keys;
    HeadlessShell shell;
    Runtime runtime{4, 2};
    auto app = std::make_shared<Application>(shell, runtime, false);
    auto state = std::make_shared<App>();
    test::make_app_state(*state, keys.data.path);
    app->registry.put(state);
    auto remote = std::make_shared<RemoteState>();
    remote->app = app;
    remote->store = state->store;
    remote->sync = sync::start_sync(keys.data.path, state->store);
    sync::Peer phone;
    phone.id = "p1", phone.name = "Phone", phone.kind = "browser", phone.may.remote = true, phone.inh = sha256_hex(token);
    remote->sync->device_list.peers = {phone};
    app->registry.put(remote);
    shell.listen([](const HeadlessShell::Sent&) {});
    auto stop = std::make_shared<StopHandle>();
    tcp::acceptor ours(runtime.io(), {asio::ip::address_v4::loopback(), 0});
    const auto our_port = ours.local_endpoint().port();
    asio::co_spawn(runtime.io(), serve_listener(std::move(ours), build_router(remote, ""), stop), asio::detached);
    Bare bare;
    tcp::acceptor floor(runtime.io(), {asio::ip::address_v4::loopback(), 0});
    const auto bare_port = floor.local_endpoint().port();
    asio::co_spawn(runtime.io(), bare.accept(std::move(floor)), asio::detached);

    const std::string call = R"({"id":1,"cmd":"waiting_card","args":{"id":"k"}})";
    auto floor_trips = time_round_trips(bare_port, false, call);
    auto our_trips = time_round_trips(our_port, true, call);
    report("waiting_card round trip", our_trips, floor_trips);

    const json::value payload =
        json::object{{"pane", "p"}, {"news", json::object{{"text", std::string(200, 'w')}}}};
    const std::string frame = push_text("reply", payload);
    auto floor_fan = time_fan_out(bare_port, false, [&] { bare.fan_out(frame); });
    auto our_fan = time_fan_out(our_port, true, [&] { relay_reply_event(*app, payload); });
    report("one reply to 20 phones", our_fan, floor_fan);

    // In turn, twice each: the figures of the second go of each.
    std::vector<double> answer_floor, answer_ours;
    for (int go = 0; go < 2; ++go) {
      answer_floor = time_answer(bare_port, false, [&](int i) { bare.fan_out(push_text("reply", answer_piece(i))); });
      answer_ours = time_answer(our_port, true, [&](int i) { relay_reply_event(*app, answer_piece(i)); });
    }
    report("a 1 MB answer's pieces on one phone, lag", answer_ours, answer_floor);
    stop->signal();
    return 0;
  });
}
