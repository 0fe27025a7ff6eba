#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "test_support.h"
#include "core/runtime.h"
#include "util/http.h"

using namespace corvella;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// A loopback server that records each request whole and answers it with its script on a thread of the
// connection's own; the connection is closed when the script returns.
class Server {
 public:
  using Script = std::function<void(int fd, const std::string& request)>;
  explicit Server(Script script) : script_(std::move(script)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(listen_, 16);
    EXPECT_EQ(::pipe(quit_), 0);
    accepting_ = std::thread([this] { accept_loop(); });
  }
  ~Server() {
    (void)!::write(quit_[1], "q", 1);
    accepting_.join();
    for (auto& t : connections_) t.join();
    ::close(listen_);
    ::close(quit_[0]);
    ::close(quit_[1]);
  }
  std::string url(std::string_view path = "/") const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }
  std::vector<std::string> requests() {
    std::lock_guard hold(lock_);
    return requests_;
  }
  int port = 0;

 private:
  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {quit_[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents) return;
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd] {
        std::string request = read_request(fd);
        {
          std::lock_guard hold(lock_);
          requests_.push_back(request);
        }
        script_(fd, request);
        ::close(fd);
      });
    }
  }
  static std::string read_request(int fd) {
    std::string got;
    char buf[4096];
    std::size_t want = std::string::npos;
    while (got.size() < want) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      if (auto end = got.find("\r\n\r\n"); end != std::string::npos && want == std::string::npos) {
        std::size_t body = 0;
        if (auto cl = got.find("Content-Length: "); cl != std::string::npos && cl < end) body = std::stoul(got.substr(cl + 16));
        want = end + 4 + body;
      }
    }
    return got;
  }

  Script script_;
  int listen_ = -1;
  int quit_[2] = {-1, -1};
  std::thread accepting_;
  std::vector<std::thread> connections_;
  std::mutex lock_;
  std::vector<std::string> requests_;
};

void send_all(int fd, std::string_view bytes) { (void)!::write(fd, bytes.data(), bytes.size()); }

// Holds the connection until the client goes away, or at most five seconds.
void hold_silent(int fd, const std::string&) {
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 5000);
}

int closed_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace

TEST(Http, StreamsTheBodyPieceByPieceAndSendsTheRequestAsGiven) {
  std::promise<void> first_seen;
  auto seen = first_seen.get_future();
  std::atomic<bool> waited_for_client{false};
  Server server([&](int fd, const std::string&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nX-Trace: abc\r\nTransfer-Encoding: chunked\r\n\r\n8\r\ndata: 1\n\r\n");
    // The rest only once the client has handed the first piece on: a client that gathers the body
    // would keep this waiting.
    waited_for_client = seen.wait_for(5s) == std::future_status::ready;
    send_all(fd, "8\r\ndata: 2\n\r\n0\r\n\r\n");
  });
  std::vector<std::string> pieces;
  long status_in_sink = 0;
  http::Options o{.method = "POST", .url = server.url("/v1/responses"),
                  .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-test"}, {"X-Empty", ""}},
                  .body = std::string(4000, 'b')};
  auto r = test::within_seconds([&] {
    return http::fetch(o, [&](const http::Response& head, std::string_view bytes) {
      status_in_sink = head.status;
      if (pieces.empty()) first_seen.set_value();
      pieces.emplace_back(bytes);
      return true;
    });
  });
  EXPECT_TRUE(r.complete()) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(status_in_sink, 200);
  EXPECT_EQ(r.header("x-trace").value_or(""), "abc");
  EXPECT_TRUE(waited_for_client);
  ASSERT_GE(pieces.size(), 2u);
  EXPECT_EQ(pieces.front(), "data: 1\n");
  EXPECT_TRUE(r.body.empty());

  auto request = server.requests().at(0);
  EXPECT_TRUE(request.starts_with("POST /v1/responses HTTP/1.1\r\n")) << request;
  auto type = request.find("Content-Type: application/json\r\n"), auth = request.find("Authorization: Bearer sk-test\r\n");
  EXPECT_NE(type, std::string::npos);
  EXPECT_LT(type, auth);
  EXPECT_NE(request.find("X-Empty:"), std::string::npos);
  EXPECT_EQ(request.find("Expect:"), std::string::npos);
  EXPECT_TRUE(request.ends_with("\r\n\r\n" + std::string(4000, 'b')));
}

TEST(Http, ARedirectComesBackUnfollowed) {
  Server second([](int fd, const std::string&) { send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });
  Server first([&](int fd, const std::string&) {
    send_all(fd, "HTTP/1.1 302 Found\r\nLocation: " + second.url("/v1/models") + "\r\nContent-Length: 5\r\n\r\nmoved");
  });
  auto r = test::within_seconds([&] { return http::fetch({.url = first.url("/v1/models"), .headers = {{"x-api-key", "k"}}}); });
  EXPECT_TRUE(r.complete());
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.body, "moved");
  EXPECT_TRUE(second.requests().empty());
}

TEST(Http, AStopEndsATransferThatWaitsForItsFirstByteAtOnce) {
  Server server(hold_silent);
  for (bool task : {false, true}) {
    auto stop = std::make_shared<StopHandle>();
    std::chrono::steady_clock::time_point signalled;
    std::thread stopper([&] {
      while (server.requests().size() < (task ? 2u : 1u)) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(100ms);
      signalled = std::chrono::steady_clock::now();
      stop->signal();
    });
    auto r = test::within_seconds([&] {
      if (!task) return http::fetch({.url = server.url()}, {}, stop);
      asio::io_context io;
      http::Response got;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto fetching = http::fetch_async({.url = server.url()}, {}, stop);
            got = co_await std::move(fetching);
          },
          asio::detached);
      io.run();
      http::settle(io);
      return got;
    });
    auto took = std::chrono::steady_clock::now() - signalled;
    stopper.join();
    EXPECT_EQ(r.ending, http::Ending::stopped) << (task ? "task" : "blocking");
    EXPECT_LT(took, 100ms) << (task ? "task" : "blocking");
  }
}

// The client's thread works for a runtime's tasks while it runs their sinks and hands their replies
// over: a runtime that stops ends those transfers, and goes only once that thread has let go of each.
TEST(Http, ARuntimeStopsOnceTheClientHasLetGoOfItsTransfers) {
  Server server([](int fd, const std::string& request) {
    send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    if (request.starts_with("GET /held")) {
      send_all(fd, "5\r\nfirst\r\n");
      hold_silent(fd, request);
      return;
    }
    send_all(fd, "2\r\nok\r\n0\r\n\r\n");
  });

  // A sink still running when the stop comes.
  {
    std::promise<void> entered;
    std::atomic<bool> returned{false};
    auto began = std::chrono::steady_clock::now();
    test::within_seconds([&] {
      Runtime rt(2, 1);
      asio::co_spawn(
          rt.io(),
          [&]() -> asio::awaitable<void> {
            auto sink = [&](const http::Response&, std::string_view) {
              entered.set_value();
              std::this_thread::sleep_for(300ms);
              returned = true;
              return true;
            };
            auto fetching = http::fetch_async({.url = server.url("/held")}, sink);
            (void)co_await std::move(fetching);
          },
          asio::detached);
      entered.get_future().wait();
      rt.stop();
      EXPECT_TRUE(returned) << "the runtime stopped while the client's thread still ran its task's sink";
      return 0;
    });
    // The held answer was ended by the stop, not by the server's own five seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  }

  // Replies that land just as their runtime is destroyed, a round at a time.
  for (int round = 0; round < 20; ++round) {
    test::within_seconds([&] {
      Runtime rt(1, 1);
      std::promise<std::string> got;
      asio::co_spawn(
          rt.io(),
          [&]() -> asio::awaitable<void> {
            auto fetching = http::fetch_async({.url = server.url("/quick")});
            auto r = co_await std::move(fetching);
            got.set_value(r.body);
          },
          asio::detached);
      EXPECT_EQ(got.get_future().get(), "ok");
      return 0;
    });
  }
}

TEST(Http, FailuresSayWhetherAnAnswerHadBegun) {
  Server silent(hold_silent);
  Server broken([](int fd, const std::string&) { send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten.."); });
  Server untouched([](int fd, const std::string&) { send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });
  struct Case {
    const char* what;
    http::Options options;
    http::Ending ending;
    long status;
    http::Reach reach;
  } cases[] = {
      {"silent past the time limit", {.url = silent.url(), .total_timeout = 300ms}, http::Ending::timed_out, 0,
       http::Reach::connected},
      {"nobody listening", {.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/"}, http::Ending::failed, 0,
       http::Reach::refused},
      {"cut in the body", {.url = broken.url()}, http::Ending::failed, 200, http::Reach::connected},
      {"header with a line break", {.url = untouched.url(), .headers = {{"x-api-key", "k\r\nHost: elsewhere"}}},
       http::Ending::failed, 0, http::Reach::not_connected},
      {"not http", {.url = "file:///etc/passwd"}, http::Ending::failed, 0, http::Reach::not_connected},
  };
  for (auto& c : cases) {
    auto r = test::within_seconds([&] { return http::fetch(c.options); });
    EXPECT_EQ(r.ending, c.ending) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.reach, c.reach) << c.what;
    EXPECT_FALSE(r.error.empty()) << c.what;
    EXPECT_EQ(r.error.find("k\r\n"), std::string::npos) << c.what;
  }
  EXPECT_TRUE(untouched.requests().empty());
}

TEST(Http, TheProxySwitchReachesTheServerDirectly) {
  Server proxy([](int fd, const std::string&) { send_all(fd, "HTTP/1.1 204 No Content\r\n\r\n"); });
  Server target([](int fd, const std::string&) { send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
  test::ScopedEnv via("http_proxy", proxy.url().c_str()), none("no_proxy", nullptr), none_too("NO_PROXY", nullptr);
  for (bool use_proxy : {false, true}) {
    auto r = test::within_seconds([&] { return http::fetch({.url = target.url(), .use_proxy = use_proxy}); });
    EXPECT_EQ(r.status, use_proxy ? 204 : 200);
  }
  EXPECT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(Http, ABodyPastItsLimitEndsTheTransferThere) {
  // Sends `total` bytes of filler after the head (for ever when 0), until the client goes away.
  auto filler = [](std::size_t total) {
    return [total](int fd, const std::string&) {
      std::string head = "HTTP/1.1 200 OK\r\n";
      head += total ? "Content-Length: " + std::to_string(total) + "\r\n\r\n" : "Connection: close\r\n\r\n";
      if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
      const std::string piece(1U << 16U, 'a');
      for (std::size_t sent = 0; total == 0 || sent < total;) {
        std::size_t n = total ? std::min(piece.size(), total - sent) : piece.size();
        ssize_t w = ::send(fd, piece.data(), n, MSG_NOSIGNAL);
        if (w <= 0) return;
        sent += static_cast<std::size_t>(w);
      }
    };
  };
  constexpr std::size_t limit = 1U << 20U;
  Server endless(filler(0));
  Server heavy(filler(std::size_t{250} << 20U));
  Server exact(filler(limit));
  struct Case {
    const char* what;
    const Server& server;
    bool sink;
    bool too_big;
  } cases[] = {
      {"endless, kept", endless, false, true}, {"endless, to a sink", endless, true, true},
      {"250 MB, kept", heavy, false, true},    {"250 MB, to a sink", heavy, true, true},
      {"just the limit", exact, false, false},
  };
  for (const auto& c : cases) {
    std::size_t sunk = 0;
    http::BodySink sink;
    if (c.sink) sink = [&sunk](const http::Response&, std::string_view bytes) { return (sunk += bytes.size(), true); };
    const auto started = std::chrono::steady_clock::now();
    auto r = test::within_seconds([&] {
      return http::fetch({.url = c.server.url(), .use_proxy = false, .body_limit = limit}, sink);
    });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.what;
    EXPECT_EQ(r.too_big, c.too_big) << c.what;
    EXPECT_EQ(r.ending, c.too_big ? http::Ending::stopped : http::Ending::complete) << c.what;
    EXPECT_EQ(r.status, 200) << c.what;
    EXPECT_LE(r.body.size() + sunk, limit) << c.what;
    if (!c.too_big) {
      EXPECT_EQ(r.body.size(), limit) << c.what;
    }
  }
}
