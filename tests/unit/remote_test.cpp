// The network server's parts that need no port 8797: the answers and the guard, the route table, the
// Tailscale helpers against the stand-in program, the address of another computer, and the router
// served on a loopback port of the test's own.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <future>
#include <thread>

#include "far/peer_address.h"
#include "remote/guard.h"
#include "remote/origins.h"
#include "remote/pairing.h"
#include "remote/router.h"
#include "remote/server.h"
#include "remote/tailscale.h"
#include "test_support.h"
#include "util/http.h"
#include "util/process.h"
#include "util/safe.h"
#include "util/text.h"

namespace corvella {
namespace {

namespace fs = std::filesystem;
namespace web = boost::beast::http;
using namespace std::chrono_literals;
using test::parsed;
using test::ScopedEnv;
using test::TempDir;

// The tailnet suffix handed to the guard, the origin check and the router of the Served tests. It
// has no leading dot, so a name under it must bring its own: desk.tail1.ts.net passes while
// eviltail1.ts.net, which merely ends in the same letters, does not.
constexpr std::string_view suffix = "tail1.ts.net";

// Fields are added with insert, which keeps a repeated name as a second field where set would
// replace the first.
RequestHead head_with(std::initializer_list<std::pair<web::field, std::string>> fields) {
  RequestHead head;
  for (const auto& [name, value] : fields) head.insert(name, value);
  return head;
}

// Empty text stands for a connection without a recorded peer and gives nullopt. Other text must be
// a valid address: make_address throws on anything else, so a typing error in a table fails its
// test at once.
std::optional<boost::asio::ip::address> ip(const char* text) {
  if (!*text) return std::nullopt;
  return boost::asio::ip::make_address(text);
}

TEST(Guard, LetsThroughOnlyThisComputerAndTheTailnetWithAnOwnHost) {
  struct Case {
    const char* peer;
    std::optional<std::string> host;
    bool passes;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:8797", true},
      {"100.101.102.103", "100.101.102.103:8797", true},
      {"100.101.102.103", "100.1.2.3:8797", false},  // dotted, outside the range
      {"100.101.102.103", "mypc:8797", true},        // no dot
      {"100.101.102.103", "desk.tail1.ts.net", true},
      {"100.101.102.103", "desk.example.com", false},
      {"::1", "[::1]:8797", true},
      {"192.168.1.20", "127.0.0.1:8797", false},
      {"10.0.0.5", "mypc", false},
      {"::ffff:127.0.0.1", "127.0.0.1:8797", false},
      {"", "127.0.0.1:8797", false},  // no recorded peer
      {"127.0.0.1", std::string(200, 'a'), false},
      {"127.0.0.1", std::string(199, 'a'), true},
      {"127.0.0.1", "", false},
      {"127.0.0.1", "my_pc", false},
      {"127.0.0.1", "my pc", false},
      {"127.0.0.1", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // A nullopt host leaves the Host field out altogether, while an empty string sends it with no
    // value. Both ways must be refused, so the table keeps them apart.
    RequestHead head = c.host ? head_with({{web::field::host, *c.host}}) : RequestHead{};
    // network_guard returns the finished refusal, or nothing when the request may go on. An empty
    // result therefore means "passes", and the checks on status, body and headers make sense for a
    // refusal alone.
    auto refused = network_guard(head, ip(c.peer), suffix);
    EXPECT_EQ(!refused, c.passes) << c.peer << " " << c.host.value_or("(none)");
    if (!refused) continue;
    EXPECT_EQ(refused->result_int(), 403);
    EXPECT_EQ(refused->body(), R"({"error":"Only your own devices on Tailscale"})");
    EXPECT_EQ((*refused)[web::field::content_type], "application/json");
    EXPECT_EQ((*refused)["X-Frame-Options"], "DENY");
  }
}

TEST(Guard, OriginsOfTheUsersOwnDevices) {
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:5173", true},     {"https://127.0.0.1", true},      {"http://100.64.0.1:8797", true},
      {"https://desk.tail1.ts.net", true}, {"http://.tail1.ts.net", true},   {"http://100.128.0.1", false},
      {"http://100.64.1", false},          {"http://LOCALHOST", false},      {"http://[::1]:8797", false},
      {"ftp://localhost", false},          {"http://", false},               {"http://eviltail1.ts.net", false},
      {"http://desk.TAIL1.ts.net", false},
  };
  for (const auto& [origin, allowed] : cases) EXPECT_EQ(allowed_origin(origin, suffix), allowed) << origin;
  // Without a known suffix no name counts as under it.
  EXPECT_FALSE(allowed_origin("http://desk.", ""));
}

TEST(Answers, SecurityHeadersConnectExtrasAndCrossOriginHeaders) {
  // With no ConnectSource the policy's connect-src stays at 'self'. The names below are compared
  // as an ordered list, so adding, dropping or moving a header in secure_answer shows up here.
  auto plain = secure_answer(204, "text/plain", "", nullptr, suffix);
  std::vector<std::string> names;
  for (const auto& f : plain) names.emplace_back(f.name_string());
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Cache-Control", "X-Frame-Options", "X-Content-Type-Options",
                                             "Referrer-Policy", "Content-Security-Policy", "Content-Length"}));
  // The policy is split where the extra sources go: they follow 'self' in connect-src, ahead of
  // the semicolon that opens the tail.
  const std::string base =
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; "
      "manifest-src 'self'; "
      "connect-src 'self'";
  const std::string tail = "; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";
  EXPECT_EQ(plain["Content-Security-Policy"], base + tail);

  // Each origin the page may call comes with its socket form; nothing on a wildcard port.
  ConnectSource pc{"pc:8797", {"http://100.70.0.5:8797", "https://b.tail1.ts.net:8443"}};
  EXPECT_EQ(secure_answer(200, "text/html", "x", &pc, suffix)["Content-Security-Policy"],
            base + " http://100.70.0.5:8797 ws://100.70.0.5:8797 https://b.tail1.ts.net:8443 wss://b.tail1.ts.net:8443" + tail);
  // A loopback host gets the ws and wss forms of its own address even without any pages. The host
  // pc:8797 above adds nothing for itself; there the extras come from the list of pages.
  ConnectSource loop{"127.0.0.1:8797", {}};
  EXPECT_EQ(secure_answer(200, "text/html", "x", &loop, suffix)["Content-Security-Policy"],
            base + " ws://127.0.0.1:8797 wss://127.0.0.1:8797" + tail);

  // The members keep the order they were put in, b before a, so bodies can be compared as plain
  // text throughout these tests. A fresh JSON answer carries no cross-origin header until add_cors
  // is called on it.
  auto none = json_answer(200, json::object{{"b", 1}, {"a", 2}});
  EXPECT_EQ(none.body(), R"({"b":1,"a":2})");
  EXPECT_EQ(none.count(web::field::access_control_allow_origin), 0u);
  // The given origin is echoed back instead of a wildcard. The answer then differs from origin to
  // origin, and Vary: Origin tells caches not to hand one origin's copy to another.
  add_cors(none, "http://localhost:8797");
  EXPECT_EQ(none[web::field::access_control_allow_origin], "http://localhost:8797");
  EXPECT_EQ(none[web::field::access_control_allow_headers], "content-type, authorization");
  EXPECT_EQ(none[web::field::access_control_allow_methods], "GET, POST");
  EXPECT_EQ(none[web::field::vary], "Origin");
}

// An origin has to match in scheme, host and port together. The accepted ones come from three
// places: the addresses this server serves on, the pages of paired computers, and the Host field
// of the request at hand. Near misses in the table change one part, such as port 3000 for 8797, or
// add a trailing slash.
TEST(Origins, OnlyExactOriginsOfThisServerAndOfPairedComputers) {
  test::KeyHome keys;
  RemoteState remote;
  remote.sync = sync::start_sync(keys.data.path, std::make_shared<Store>(keys.data.path));
  remote.serving = Serving{"http://100.64.0.1:8797", "", "https://desk.tail1.ts.net:8443", {}, std::make_shared<StopHandle>()};
  sync::Peer computer, phone;
  computer.id = "c1";
  computer.pages = {"http://100.64.0.2:8797", "https://pc-b.tail1.ts.net:8443"};
  phone.id = "p1";
  phone.kind = "browser";
  phone.pages = {"http://100.64.0.9:8797"};  // a phone serves no page
  remote.sync->device_list.peers = {computer, phone};
  const RequestHead head = head_with({{web::field::host, "100.64.0.1:8797"}});
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8797", true},         {"http://localhost:8797", true},
      {"http://100.64.0.1:8797", true},        {"https://desk.tail1.ts.net:8443", true},
      {"http://100.64.0.2:8797", true},        {"https://pc-b.tail1.ts.net:8443", true},
      {"http://127.0.0.1:8000", false},        {"http://100.64.0.1:3000", false},
      {"http://localhost:5173", false},        {"https://100.64.0.1:8797", false},
      {"http://100.64.0.2:3000", false},       {"https://desk.tail1.ts.net", false},
      {"http://100.64.0.9:8797", false},       {"http://127.0.0.1:8797/", false},
      {"null", false},                         {"", false},
  };
  for (const auto& [origin, ours] : cases) EXPECT_EQ(origin_is_ours(remote, head, origin), ours) << origin;
  // The address the request came in on is this server's own, on whatever port it listens.
  EXPECT_TRUE(origin_is_ours(remote, head_with({{web::field::host, "127.0.0.1:4321"}}), "http://127.0.0.1:4321"));
  // The address taken from the Host field counts with http, so the same host and port under https
  // is another origin and is refused.
  EXPECT_FALSE(origin_is_ours(remote, head_with({{web::field::host, "127.0.0.1:4321"}}), "https://127.0.0.1:4321"));

  // learned_pages takes pointers to two JSON values. The lambda holds the values itself, so the
  // cases can pass plain literals; a nullptr argument becomes a JSON null here, not a null
  // pointer.
  auto pages = [](json::value http, json::value https) { return learned_pages(&http, &https); };
  using Pages = std::vector<std::string>;
  EXPECT_EQ(pages("http://100.64.0.2:8797", "https://pc-b.tail1.ts.net:8443"),
            (Pages{"http://100.64.0.2:8797", "https://pc-b.tail1.ts.net:8443"}));
  // Each text departs from an acceptable http page in one way: the port, the address range, the
  // scheme, a leading zero, a path, or a star for the host. A page that fails is dropped without
  // an error, which leaves the list empty.
  for (const char* http : {"http://100.64.0.2:3000", "http://192.168.0.2:8797", "https://100.64.0.2:8797",
                           "http://100.64.0.02:8797", "http://100.64.0.2:8797/x", "http://*:8797"})
    EXPECT_EQ(pages(http, nullptr), Pages{}) << http;
  for (const char* https : {"https://pc-b.tail1.ts.net", "https://pc-b:8443", "https://PC-B.tail1.ts.net:8443",
                            "http://pc-b.tail1.ts.net:8443", "https://a b.ts.net:8443", "https://x.ts.net:8443 *"})
    EXPECT_EQ(pages(nullptr, https), Pages{}) << https;
  // A number or an array in place of a text counts as no page at all; it must not throw, since the
  // values are what another computer sent.
  EXPECT_EQ(pages(1, json::array{}), Pages{});
}

TEST(Router, TheTableOfRoutesMethodsAndFallbacks) {
  using K = RouteMatch::Kind;
  // One row serves the different outcomes: detail is the decoded segment for a match and the Allow
  // list for a wrong method. The default route in a row is compared just when the kind is a match,
  // so it means nothing in the others.
  struct Case {
    web::verb method;
    const char* target;
    K kind;
    Route route = Route::phone_page;
    const char* detail = "";  // the segment, or the Allow list
  };
  // The path is split at its slashes before the escapes are decoded, so /a%2Fb is one segment,
  // "a/b", while /a/b has two and is not found. A handler must therefore expect a slash inside its
  // segment. Decoded bytes that are not UTF-8, such as %FF or a lone %C3, give bad_segment.
  // Matching is by exact case: /PAIR is no pairing page but a static file name.
  const Case cases[] = {
      {web::verb::get, "/ticket", K::wrong_method, {}, "POST"},
      {web::verb::get, "/work/run", K::wrong_method, {}, "POST"},
      {web::verb::get, "/sync/hello", K::wrong_method, {}, "POST"},
      {web::verb::post, "/app.js", K::wrong_method, {}, "GET, HEAD"},
      {web::verb::delete_, "/", K::wrong_method, {}, "GET, HEAD"},
      {web::verb::options, "/pair", K::route, Route::pair_preflight},
      {web::verb::options, "/ping", K::route, Route::ping_preflight},
      {web::verb::options, "/ticket", K::wrong_method, {}, "POST"},
      {web::verb::options, "/app.js", K::wrong_method, {}, "GET, HEAD"},
      {web::verb::put, "/pair", K::wrong_method, {}, "GET, HEAD, POST, OPTIONS"},
      {web::verb::get, "/a/b", K::not_found},
      {web::verb::get, "/work/a/b", K::not_found},
      {web::verb::post, "/sync/", K::not_found},
      {web::verb::get, "/pair/", K::not_found},
      {web::verb::get, "/PAIR", K::route, Route::static_file, "PAIR"},
      {web::verb::get, "/pair?x=1", K::route, Route::pair_page},
      {web::verb::head, "/", K::route, Route::phone_page},
      {web::verb::get, "/ws", K::route, Route::socket},
      {web::verb::post, "/pair", K::route, Route::pair_post},
      {web::verb::post, "/sync/changes", K::route, Route::sync, "changes"},
      {web::verb::post, "/work/run", K::route, Route::work, "run"},
      {web::verb::get, "/sync", K::route, Route::static_file, "sync"},
      {web::verb::get, "/%FF", K::bad_segment},
      {web::verb::post, "/sync/%C3", K::bad_segment},
      {web::verb::get, "/%61pp.js", K::route, Route::static_file, "app.js"},
      {web::verb::get, "/a%2Fb", K::route, Route::static_file, "a/b"},
  };
  for (const auto& c : cases) {
    auto m = match_route(c.method, c.target);
    EXPECT_EQ(m.kind, c.kind) << c.target;
    if (c.kind == K::route) {
      EXPECT_EQ(m.route, c.route) << c.target;
      EXPECT_EQ(m.segment, c.detail) << c.target;
    }
    if (c.kind == K::wrong_method) {
      EXPECT_EQ(m.allow, c.detail) << c.target;
    }
  }
  // The first two limits are 64 KiB and 1 MiB, and the Served tests send bodies of exactly these
  // sizes and of one byte more. /work/run has no limit of its own in the table, which nullopt
  // says; a 0 there would mean something else.
  EXPECT_EQ(match_route(web::verb::post, "/pair").body_limit, 65'536u);
  EXPECT_EQ(match_route(web::verb::post, "/sync/hello").body_limit, 1'048'576u);
  EXPECT_EQ(match_route(web::verb::post, "/work/run").body_limit, std::nullopt);
}

TEST(PeerUrl, KeepsAnOwnPortAndBracketsABareIpv6Address) {
  const std::pair<const char*, const char*> cases[] = {
      {"  http://100.64.1.2:9000/ ", "http://100.64.1.2:9000/work/look"},
      {"desk", "http://desk:8797/work/look"},
      {"fd7a::1", "http://[fd7a::1]:8797/work/look"},
      {"[fd7a::1]:9000", "http://[fd7a::1]:9000/work/look"},
      {"http://http://desk//", "http://desk:8797/work/look"},
      {"desk:+80", "http://desk:+80/work/look"},
      {"desk:65536", "http://[desk:65536]:8797/work/look"},
      {"fd7a::1:80", "http://[fd7a::1:80]:8797/work/look"},
  };
  for (const auto& [address, url] : cases) EXPECT_EQ(far::peer_url(address, "/work/look"), url) << address;
}

TEST(Tailscale, NamesSuffixesAndHostNames) {
  // All trailing dots are dropped, not just one: the name ends in two here. A wrong type or text
  // that is no JSON gives an empty name instead of an error, so callers have one case to test for.
  EXPECT_EQ(self_dns_name(R"({"Self":{"DNSName":"desk.tail1.ts.net.."}})"), "desk.tail1.ts.net");
  EXPECT_EQ(self_dns_name(R"({"Self":"desk"})"), "");
  EXPECT_EQ(self_dns_name("not json"), "");
  // MagicDNSSuffix wins over the computer's own name. Without it the suffix is what follows the
  // first dot of that name, so desk.tail2.ts.net gives tail2.ts.net, and a name with no dot gives
  // nothing.
  EXPECT_EQ(tailnet_suffix(R"({"MagicDNSSuffix":"tail1.ts.net","Self":{"DNSName":"desk.other.net."}})"), "tail1.ts.net");
  EXPECT_EQ(tailnet_suffix(R"({"Self":{"DNSName":"desk.tail2.ts.net."}})"), "tail2.ts.net");
  EXPECT_EQ(tailnet_suffix(R"({"Self":{"DNSName":"desk"}})"), "");
  EXPECT_EQ(tailnet_suffix("{"), "");
  EXPECT_TRUE(tailscale_host_name("Desk-PC", parsed(R"({"HostName":"desk-pc"})")));
  // Case is ignored for ASCII letters alone: Desk-PC matches desk-pc, but Ö and ö stay different.
  EXPECT_FALSE(tailscale_host_name("Öffice", parsed(R"({"HostName":"öffice"})")));
  EXPECT_FALSE(tailscale_host_name("desk", parsed(R"({"HostName":7})")));
  EXPECT_FALSE(tailscale_host_name("desk", parsed("{}")));
}

// The io_context on a thread of its own, for the tasks of one test.
struct Loop {
  boost::asio::io_context io;
  // Without the work guard io.run() would return as soon as there was nothing to do, and tasks
  // started later would never run. Members are built in the order they are declared, so io and the
  // guard are ready before the thread below begins to use them.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    // A transfer's end is told from the HTTP client's own thread, which must be done with the loop first.
    http::settle(io);
    // The guard goes first and stop makes run() return even with handlers left over. The join has
    // to come before the members are destroyed: a std::thread that is still joinable ends the
    // program in its destructor, and the loop must not run on an io_context that is gone.
    work.reset();
    io.stop();
    thread.join();
  }
  // Starts the task on the loop's thread and blocks the calling thread until it ends. The future
  // hands back the result or throws the task's exception into the test. Called from the loop's own
  // thread it would wait for itself for ever.
  template <class T>
  T run(asio::awaitable<T> task) {
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  }
};

TEST(Tailscale, RunsTheProgramUnderItsLimit) {
  TempDir dir;
  ScopedEnv stand_in{"TAILSCALE_STAND_IN", dir.path.c_str()};
  const fs::path program = fs::path(CORVELLA_SOURCE_DIR) / "tests/fakes/tailscale_stand_in.sh";
  Loop loop;
  auto run = [&](std::vector<std::string> args, int seconds) {
    return loop.run(run_tailscale(program, std::move(args), std::chrono::seconds(seconds)));
  };
  test::put(dir.path / "status.json", "{\"Self\":{}}\n");
  EXPECT_EQ(run({"status", "--json"}, 8), "{\"Self\":{}}\n");
  // A non-zero exit makes the call fail with the program's error text, trimmed. Blanks alone trim
  // to nothing, so the failure comes with an empty message.
  test::put(dir.path / "exit", "1");
  test::put(dir.path / "stderr", "  \n\t ");
  EXPECT_EQ(run({"serve", "status", "--json"}, 8), fail(""));
  // The text is trimmed and then cut: of 400 letters the first 300 are kept, and the two leading
  // blanks do not count against them.
  test::put(dir.path / "stderr", "  " + std::string(400, 'e') + "\n");
  EXPECT_EQ(run({"status", "--json"}, 8), fail(std::string(300, 'e')));
  test::put(dir.path / "exit", "0");
  // The program would take 30 s and the limit is 1 s. The bound of 5 s shows that the call gives
  // up at its limit and does not wait for the program to finish by itself.
  test::put(dir.path / "delay", "30");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run({"status", "--json"}, 1), fail("Tailscale did not answer in time"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // One line per run, arguments separated by tabs. Four runs left four lines, so a failure or a
  // timeout is not tried again, and the timed-out run was really started.
  EXPECT_EQ(test::read_file(dir.path / "calls.log"),
            "status\t--json\nserve\tstatus\t--json\nstatus\t--json\nstatus\t--json\n");
}

TEST(Tailscale, TheHttpsAddressOrTheReasonThereIsNone) {
  TempDir dir, bin;
  ScopedEnv stand_in{"TAILSCALE_STAND_IN", dir.path.c_str()};
  // The stand-in comes first; its own tools (cat, sleep) are found after it.
  const std::string search = bin.path.string() + ":/usr/bin:/bin";
  ScopedEnv path{"PATH", search.c_str()};
  // Both settings use the https port 8443 and differ in where they lead. One that already points
  // at port 8797 is this server's and is reused; one that points at port 3000 belongs to something
  // else and must be left as it is.
  const std::string ours = R"({"Web":{"desk.tail1.ts.net:8443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:8797"}}}}})";
  const std::string theirs = R"({"Web":{"desk.tail1.ts.net:8443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:3000"}}}}})";
  const std::string named = R"({"Self":{"DNSName":"desk.tail1.ts.net.."}})";
  const std::string https = "https://desk.tail1.ts.net:8443";
  const std::string cert_note =
      "Tailscale did not give an https address (). Turn on HTTPS certificates in the Tailscale admin page, then turn "
      "the switch on the Devices page off and on.";
  struct Case {
    bool installed;
    std::string status, serve;
    bool bg_fails;
    std::optional<std::string> https;
    std::string note;
  };
  const Case cases[] = {
      {false, named, "{}", false, std::nullopt, "The Tailscale command was not found, so there is no https address."},
      {true, named, "{}", false, https, ""},
      {true, named, ours, false, https, ""},
      {true, named, theirs, false, std::nullopt,
       "Port 8443 is already used by another Tailscale serve setting, so there is no https address."},
      {true, "not json", "{}", false, std::nullopt, "Tailscale gave this computer no name, so there is no https address."},
      {true, named, "{}", true, std::nullopt, cert_note},
  };
  Loop loop;
  for (const auto& c : cases) {
    // The link is taken away at the start of each round: create_symlink fails on a name that
    // exists, and a round with installed false needs the folder empty.
    fs::remove(bin.path / "tailscale");
    if (c.installed) fs::create_symlink(fs::path(CORVELLA_SOURCE_DIR) / "tests/fakes/tailscale_stand_in.sh", bin.path / "tailscale");
    test::put(dir.path / "status.json", c.status);
    test::put(dir.path / "serve.json", c.serve);
    test::put(dir.path / "bg.exit", c.bg_fails ? "1" : "0");
    test::put(dir.path / "stderr", " \n");
    // Each case gets a state of its own, so an address or a note set by one cannot make the next
    // one pass.
    auto remote = std::make_shared<RemoteState>();
    const boost::asio::ip::tcp::endpoint addr(boost::asio::ip::make_address("100.64.0.1"), 8797);
    remote->serving = Serving{"http://100.64.0.1:8797", "", std::nullopt, addr, std::make_shared<StopHandle>()};
    loop.run(setup_https_serve(remote));
    EXPECT_EQ(remote->serving->https, c.https) << c.status << " " << c.serve;
    EXPECT_EQ(remote->serving->note, c.note) << c.status << " " << c.serve;
  }
  // The log has grown over all the cases, so it is searched for the one command that matters: port
  // 8443 handed on to the server's loopback address.
  const std::string calls = test::read_file(dir.path / "calls.log");
  EXPECT_NE(calls.find("serve\t--bg\t--https=8443\thttp://127.0.0.1:8797\n"), std::string::npos) << calls;

  // A server stopped while the commands ran keeps its own (absent) record.
  test::put(dir.path / "delay", "1");
  auto remote = std::make_shared<RemoteState>();
  remote->serving = Serving{"http://100.64.0.1:8797", "", std::nullopt,
                            {boost::asio::ip::make_address("100.64.0.1"), 8797}, std::make_shared<StopHandle>()};
  auto running = boost::asio::co_spawn(loop.io, setup_https_serve(remote), boost::asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    // serving_lock guards the record against the task on the other thread. The block lets it go
    // before running.get(): a task that waited for the lock while this thread waited for the task
    // would never finish.
    std::lock_guard hold(remote->serving_lock);
    remote->serving->addr = {boost::asio::ip::make_address("100.64.0.2"), 8797};
  }
  running.get();
  EXPECT_EQ(remote->serving->https, std::nullopt);
  EXPECT_EQ(remote->serving->note, "");
}

// In a network namespace of this test process's own (each test runs in a process of its own): no
// Tailscale address first, then a veth end with 100.64.0.1.
TEST(PeerAddress, OnlyAddressesInTheTailscaleRangeAreCalled) {
  auto ip_tool = find_program("ip", {"/usr/sbin/ip", "/sbin/ip"});
  // Making a network namespace takes a privilege that many machines and containers withhold, so
  // the test is skipped there instead of failing.
  if (!ip_tool || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace can be made here";
  // The loop has to be made after unshare, which moves just the calling thread. A new thread, or a
  // program run by std::system, inherits the namespace of the thread that starts it; a loop
  // started earlier would still see the machine's real addresses.
  Loop loop;
  // An address and a failure are both turned into text, so one comparison covers the two outcomes
  // and a mismatch prints what came instead.
  auto resolve = [&](const char* address) {
    auto r = loop.run(far::resolve_peer_address(address, "/pair"));
    return r ? *r : "failed: " + r.error();
  };
  EXPECT_EQ(resolve("100.64.0.7"), "failed: Tailscale is off on this computer.");
  // The order matters: the address needs ts0 to exist. ts0 itself is not brought up, so having an
  // address in the range on an interface is enough for the answers below to change.
  for (const char* step : {"link set lo up", "link add ts0 type veth peer name ts1", "addr add 100.64.0.1/32 dev ts0"}) {
    std::string line = ip_tool->string() + " " + step;
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }
  EXPECT_EQ(resolve(" 100.64.0.7:9000/"), "http://100.64.0.7:9000/pair");
  EXPECT_EQ(resolve("100.64.0.7"), "http://100.64.0.7:8797/pair");
  // These are well-formed addresses outside Tailscale's ranges, refused before any request goes
  // out. fd7a::1 only looks close: Tailscale's IPv6 range is fd7a:115c:a1e0::/48.
  EXPECT_EQ(resolve("127.0.0.1"), "failed: 127.0.0.1 is not on Tailscale, so nothing was sent to it.");
  EXPECT_EQ(resolve("fd7a::1"), "failed: fd7a::1 is not on Tailscale, so nothing was sent to it.");
  EXPECT_EQ(resolve("desk pc"), "failed: That is not an address");
}

// The router on a loopback port of the test's own, with one paired computer.
struct Served : ::testing::Test {
  // Members are destroyed from last to first. The loop comes after keys, so its thread is joined
  // before the folder the server's store works in is given up.
  test::KeyHome keys;
  Loop loop;
  std::shared_ptr<RemoteState> remote = std::make_shared<RemoteState>();
  StopRef stop = std::make_shared<StopHandle>();
  unsigned short port = 0;
  // The paired computer's token in the clear, as a client sends it. The device list holds its
  // SHA-256 digest in inh, and the server has to recognise the caller from that.
  const std::string token = std::string(64, 'a');
  static constexpr std::string_view other_page = "http://100.64.0.7:8797";
  RouterRef router;

  void SetUp() override {
    remote->sync = sync::start_sync(keys.data.path, std::make_shared<Store>(keys.data.path));
    sync::Peer computer;
    computer.id = "c1";
    computer.name = "Desk";
    computer.inh = sha256_hex(token);
    computer.pages = {std::string(other_page)};
    // The list is filled without device_list_lock, which works because the server has not been
    // started yet. Once serve_listener runs, changes need the lock.
    remote->sync->device_list.peers.push_back(computer);
    // Port 0 lets the system choose a free port, so tests can run side by side. The port is read
    // before the acceptor is moved away. This constructor also binds and listens, so a client that
    // connects before the coroutine has begun waits in the queue instead of being refused.
    boost::asio::ip::tcp::acceptor acceptor(loop.io, {boost::asio::ip::address_v4::loopback(), 0});
    port = acceptor.local_endpoint().port();
    router = build_router(remote, std::string(suffix));
    boost::asio::co_spawn(loop.io, serve_listener(std::move(acceptor), router, stop), boost::asio::detached);
  }
  // Tells the listener to stop while the loop still runs; the Loop member's destructor then
  // settles the HTTP client and joins the thread.
  void TearDown() override { stop->signal(); }

  // Blocks until the answer is there, which is possible because the server runs on the loop's
  // thread. A proxy from the environment is left out, since it could not reach this loopback port.
  // The limit of 20 s leaves room for the waits that wrong pairing codes cost: five tries at once
  // take at least 5 s.
  http::Response call(const std::string& method, const std::string& path, std::string body = {}, http::Headers headers = {}) {
    http::Options o;
    o.method = method;
    o.url = "http://127.0.0.1:" + std::to_string(port) + path;
    o.body = std::move(body);
    o.headers = std::move(headers);
    o.use_proxy = false;
    o.total_timeout = std::chrono::seconds(20);
    return http::fetch(std::move(o));
  }
};

TEST_F(Served, BodyLimitsHeadAndTheComputerRoutes) {
  struct Case {
    const char* method;
    const char* path;
    std::size_t body;
    long status;
    bool secured;  // a handler's answer, not a fallback
  };
  // The rows come in pairs around each limit. 65,536 bytes reach the pairing handler, which finds
  // no right code in them and says 403; one byte more is 413. On /sync/changes an oversized body
  // gives 413 even though the caller is unpaired, so the size is looked at before the token.
  const Case cases[] = {
      {"POST", "/pair", 65'536, 403, true},   {"POST", "/pair", 65'537, 413, true},
      {"POST", "/sync/changes", 1'048'576, 401, true}, {"POST", "/sync/changes", 1'048'577, 413, true},
      {"POST", "/work/run", 2'000'000, 401, true},      {"GET", "/a/b", 0, 404, false},
      {"DELETE", "/", 0, 405, false},                   {"GET", "/%FF", 0, 400, true},
      {"GET", "/%61pp.js", 0, 401, true},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, std::string(c.body, 'x'));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << " " << r.error;
    // Cache-Control comes with the headers of secure_answer, so its presence tells a full answer
    // from the router's bare 404 and 405.
    EXPECT_EQ(r.header("Cache-Control").has_value(), c.secured) << c.path;
  }
  EXPECT_EQ(call("POST", "/sync/hello").body, R"({"error":"Not paired"})");
  EXPECT_EQ(call("POST", "/work/look").body, R"({"error":"Not paired"})");
  EXPECT_EQ(call("POST", "/sync/hello", "", {{"Authorization", "Bearer " + std::string(64, 'b')}}).status, 401);
  // No sync_route is set in this test, so a request whose token was accepted ends at 404. That
  // status is the sign that the caller was recognised; an unknown token stops at 401. The test of
  // requests sent together counts on the same sign.
  auto known = call("POST", "/sync/hello", "{}", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(known.status, 404);
  EXPECT_EQ(known.body, R"({"error":"No such thing"})");
  auto wrong = call("DELETE", "/");
  EXPECT_EQ(wrong.header("Allow"), "GET, HEAD");
  EXPECT_EQ(wrong.body, "");

  // HEAD must describe the answer GET would give, Content-Length included, and yet send no body. A
  // length of 0 would be the easy mistake.
  auto get = call("GET", "/");
  auto head = call("HEAD", "/");
  EXPECT_EQ(head.status, get.status);
  EXPECT_EQ(head.header("Content-Security-Policy"), get.header("Content-Security-Policy"));
  EXPECT_EQ(head.header("Content-Length"), get.header("Content-Length"));
  EXPECT_EQ(head.body, "");
}

// A raw connection to the router from `source` (a loopback address), which has sent `bytes`.
int raw_connection(const char* source, unsigned short port, std::string_view bytes) {
  // The caller owns the descriptor that comes back and closes it. Any step that fails closes it
  // here and gives -1.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the server sends before it closes, waiting at most `limit`.
std::string read_until_closed(int fd, std::chrono::milliseconds limit) {
  std::string got;
  // The end is fixed once and the time left is worked out again on each turn, so a server that
  // sends a little at a time cannot stretch the wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // Running out of time and a failed poll both add the mark, after whatever had arrived. Callers
    // look for it at the end of the text to tell a connection kept open from a closed one.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got + "[still open]";
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // An orderly end (0) and an error such as a reset (-1) both count as closed, so the text comes
    // back without the mark.
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

TEST_F(Served, AStrangerIsAnsweredBeforeItsBodyAndAnOversizedHeadIs431) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // The body is announced and never sent: the answer comes without it.
  int sync = raw_connection("127.0.0.1", port, "POST /sync/changes HTTP/1.1\r\n" + host + "Content-Length: 1000000\r\n\r\n");
  ASSERT_GE(sync, 0);
  // The limit of 2 s is well under the roughly 10 s a head may take, so a server that waited for
  // the missing body would leave just the mark here and fail the next check.
  std::string answer = read_until_closed(sync, 2s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer;
  EXPECT_NE(answer.find(R"({"error":"Not paired"})"), std::string::npos) << answer;
  ::close(sync);

  // The request is well formed but for its size: the one field of 20,000 bytes takes the head past
  // what the server reads, and the answer must be 431, not a silent close.
  int big = raw_connection("127.0.0.1", port, "GET / HTTP/1.1\r\n" + host + "X-Filler: " + std::string(20'000, 'x') + "\r\n\r\n");
  ASSERT_GE(big, 0);
  answer = read_until_closed(big, 2s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431")) << answer;
  ::close(big);
}

// Requests that came together are answered in turn from what was read, and a head that comes in pieces
// is waited for.
TEST_F(Served, RequestsSentTogetherOrInPiecesAreEachAnswered) {
  const std::string hello = "POST /sync/hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nAuthorization: Bearer " + token + "\r\nContent-Length: 2\r\n\r\n{}";
  // The same two-byte body as in hello, sent as two chunks of one byte each and the closing chunk
  // of size 0. Between two requests with a Content-Length it checks that the server finds the end
  // of each kind of body, as the next request starts right behind it.
  const std::string chunked = "POST /sync/hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + token +
                              "\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n1\r\n}\r\n0\r\n\r\n";
  // Counts the status lines. Each accepted request ends in 404, as no sync_route is set, so the
  // number of 404s is the number of requests that were read and recognised.
  auto answers = [](const std::string& got) {
    std::size_t n = 0;
    for (std::size_t at = got.find("HTTP/1.1 404"); at != std::string::npos; at = got.find("HTTP/1.1 404", at + 1)) ++n;
    return n;
  };
  int together = raw_connection("127.0.0.1", port, hello + chunked + hello);
  ASSERT_GE(together, 0);
  std::string got = read_until_closed(together, 1s);
  EXPECT_EQ(answers(got), 3u) << got;
  EXPECT_TRUE(got.ends_with("[still open]")) << got;
  ::close(together);

  // The cut falls inside the Authorization line. The pause of 100 ms makes it likely that the
  // server reads the first piece alone and must keep it until the rest is there.
  const std::size_t cut = hello.find("Bearer");
  int pieces = raw_connection("127.0.0.1", port, hello.substr(0, cut));
  ASSERT_GE(pieces, 0);
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::send(pieces, hello.data() + cut, hello.size() - cut, MSG_NOSIGNAL), static_cast<ssize_t>(hello.size() - cut));
  got = read_until_closed(pieces, 1s);
  EXPECT_EQ(answers(got), 1u) << got;
  ::close(pieces);
}

// The head's time is for reading the request: an answer that takes longer is still sent, on a
// connection kept for the next request.
TEST_F(Served, AnAnswerThatTakesLongerThanAHeadsTimeIsStillSent) {
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the strings are moved in
  remote->sync_route = [](std::string what, http::Headers, std::string) -> boost::asio::awaitable<Answer> {
    // The first argument is the segment after /sync/, so one handler plays both the slow and the
    // quick route. 11 s is past the time a head is allowed, which the trickling connection in a
    // later test finds to lie between 9 and 12 s.
    if (what == "slow") {
      // The timer waits on the coroutine's own executor without holding up the loop's thread. A
      // sleep there would stop the server's timers too, and the test would no longer show what
      // happens when the head's time runs out.
      boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, 11s);
      co_await wait.async_wait(boost::asio::use_awaitable);
    }
    co_return json_answer(200, json::object{{"done", what}});
  };
  auto request = [&](std::string_view what) {
    return "POST /sync/" + std::string(what) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer " + token + "\r\nContent-Length: 2\r\n\r\n{}";
  };
  int fd = raw_connection("127.0.0.1", port, request("slow"));
  ASSERT_GE(fd, 0);
  // 12 s leaves one second for the answer after the handler's 11. The mark at the end shows that
  // the connection outlived both the wait and the answer.
  std::string got = read_until_closed(fd, 12s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_NE(got.find(R"({"done":"slow"})"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("[still open]")) << got;
  const std::string next = request("quick");
  ASSERT_EQ(::send(fd, next.data(), next.size(), MSG_NOSIGNAL), static_cast<ssize_t>(next.size()));
  got = read_until_closed(fd, 1s);
  EXPECT_NE(got.find(R"({"done":"quick"})"), std::string::npos) << got;
  ::close(fd);
}

// An answer far larger than the socket takes at once, to a client that reads it late: what the first
// write leaves goes after it, whole and in order, on a connection kept for the next request.
TEST_F(Served, AnAnswerLargerThanTheSocketTakesAtOnceArrivesWhole) {
  std::string big(8 << 20, ' ');
  // 7919 leaves 15 when divided by 26, so the letters step by 15: a, p, e, t and so on, with a
  // repeat after 26. Most lost or swapped pieces then show as wrong letters, where a run of one
  // letter would hide a swap. Letters need no escaping in JSON, so the body is these 8 MiB and a
  // few bytes around them.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919 % 26));
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the strings are moved in
  remote->sync_route = [big](std::string what, http::Headers, std::string) -> boost::asio::awaitable<Answer> {
    // The handler has a copy of the text, captured by value, so it does not depend on the test's
    // own variable while the loop's thread is using it.
    co_return json_answer(200, what == "big" ? json::object{{"text", big}} : json::object{{"done", what}});
  };
  auto request = [&](std::string_view what) {
    return "POST /sync/" + std::string(what) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer " + token + "\r\nContent-Length: 2\r\n\r\n{}";
  };
  int fd = raw_connection("127.0.0.1", port, request("big"));
  ASSERT_GE(fd, 0);
  // Nothing is read for 300 ms, so the socket's buffers fill and the server cannot get the whole
  // answer out in one write.
  std::this_thread::sleep_for(300ms);
  const std::string want = json::serialize(json::object{{"text", big}});
  // Read until the whole answer is in (a loaded machine may take its time), then a moment more, in
  // which nothing else may come.
  std::string got;
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::size_t body = std::string::npos;
  // body is where the blank line after the head starts, and 4 steps over its two line ends. Until
  // that line has come, body is npos and the size test is not reached, which keeps it from adding
  // to npos.
  while (std::chrono::steady_clock::now() < until && (body == std::string::npos || got.size() < body + 4 + want.size())) {
    std::string more = read_until_closed(fd, 100ms);
    const bool open = more.ends_with("[still open]");
    // The mark is this side's own addition to each partial read. Left in, it would end up in the
    // middle of the collected body and spoil the comparison.
    if (open) more.resize(more.size() - std::string_view("[still open]").size());
    got += more;
    body = got.find("\r\n\r\n");
    if (!open) break;
  }
  ASSERT_NE(body, std::string::npos) << got.substr(0, 200);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
  // The whole answer is in by now. Anything more than the mark would be bytes sent twice, and a
  // missing mark would mean that the connection was closed.
  EXPECT_EQ(read_until_closed(fd, 200ms), "[still open]");
  // Compared whole, told in short: a mismatch of 8 MB would drown the test's output.
  EXPECT_TRUE(got.compare(body + 4, std::string::npos, want) == 0)
      << got.size() - body - 4 << " bytes of the body arrived, " << want.size() << " were sent";
  const std::string next = request("quick");
  ASSERT_EQ(::send(fd, next.data(), next.size(), MSG_NOSIGNAL), static_cast<ssize_t>(next.size()));
  got = read_until_closed(fd, 1s);
  EXPECT_NE(got.find(R"({"done":"quick"})"), std::string::npos) << got;
  ::close(fd);
}

TEST(Admission, TheCapIsTheDescriptorLimitLessAReserve) {
  // The reserve is 256 descriptors: 1024 gives 768 and 524,288 gives 524,032. A limit of 200 is
  // below the reserve, and the cap stays at 16 instead of wrapping round or reaching zero.
  EXPECT_EQ(connection_cap(1024), 768U);
  EXPECT_EQ(connection_cap(524'288), 524'032U);
  EXPECT_EQ(connection_cap(200), 16U);
  Admission a;
  a.most = 3;
  a.most_per_address = 2;
  const auto one = boost::asio::ip::make_address("100.64.0.1"), two = boost::asio::ip::make_address("100.64.0.2"),
             three = boost::asio::ip::make_address("100.64.0.3");
  EXPECT_TRUE(a.take(one));
  EXPECT_TRUE(a.take(one));
  EXPECT_FALSE(a.take(one));  // past the address's share
  EXPECT_TRUE(a.take(two));
  EXPECT_FALSE(a.take(three));  // past the whole cap
  a.give_back(one);
  EXPECT_TRUE(a.take(three));
  // Refused calls leave the count alone: two for the first address and one for the second make 3,
  // giving one back makes 2, and the third address makes 3 again. A caller gives back only what
  // take granted.
  EXPECT_EQ(a.open, 3U);

  // What Tailscale Serve hands on comes from loopback, for every phone at once: only the whole cap holds.
  Admission served;
  // The share per address is 1 and still four loopback connections get in, whether written as
  // IPv4, IPv6 or IPv4 mapped into IPv6. The fifth is stopped by the whole cap of 4.
  served.most = 4;
  served.most_per_address = 1;
  for (const char* from : {"127.0.0.1", "127.0.0.1", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(served.take(boost::asio::ip::make_address(from))) << from;
  EXPECT_FALSE(served.take(boost::asio::ip::make_address("127.0.0.1")));
  served.give_back(boost::asio::ip::make_address("::1"));
  EXPECT_TRUE(served.take(boost::asio::ip::make_address("127.0.0.1")));
  // Loopback connections are counted in the total but get no entry of their own, so giving one
  // back must cope with an address that is not in the map.
  EXPECT_TRUE(served.by_address.empty());
}

// Slow connections, each with a head begun and never ended, from one source address and from three.
TEST_F(Served, SlowConnectionsLeaveARealClientAndTheProgramsOwnFilesWorking) {
  constexpr int slow = 1500;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Room for this side's own ends of the connections, and no more: a server that took them all would
  // run out of descriptors here.
  rlimit raised = old;
  // A soft limit that is already higher is kept. The soft limit may go up to the hard one without
  // privileges, so the test is skipped when even that is under 2048.
  raised.rlim_cur = std::max<rlim_t>(old.rlim_cur, 2048);
  if (raised.rlim_cur > old.rlim_max) GTEST_SKIP() << "the descriptor limit cannot be raised to 2048 here";
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  TempDir files;
  // Taken before the load, this is the answer an unpaired client normally gets. Later rounds
  // compare with it, so they need not know which status it is.
  const auto ping = call("GET", "/ping");
  ASSERT_TRUE(ping.answered()) << ping.error;
  // One address in the first round, three in the second: the first meets the share per address,
  // and the second shows that the shares of several addresses together still leave room.
  const std::vector<std::vector<const char*>> sources{{"127.0.0.2"}, {"127.0.0.3", "127.0.0.4", "127.0.0.5"}};
  for (const auto& from : sources) {
    std::vector<int> held;
    for (int i = 0; i < slow; ++i) {
      // The sources are used in turn, so three addresses get 500 connections each. The head breaks
      // off inside a field name, which leaves the server waiting for more.
      int fd = raw_connection(from[static_cast<std::size_t>(i) % from.size()], port, "GET / HTTP/1.1\r\nHo");
      if (fd >= 0) held.push_back(fd);
    }
    EXPECT_EQ(held.size(), static_cast<std::size_t>(slow)) << from.size();
    auto real = call("GET", "/ping");
    EXPECT_EQ(real.status, ping.status) << from.size() << " " << real.error;
    // Writing a file needs a free descriptor, and client and server share one process and one
    // limit here. The write fails if the server has taken them all.
    EXPECT_TRUE(tools::write_file_atomic(files.path / "saved.json", "{}")) << from.size();
    {
      // The count is changed on the loop's thread, so it is read under the admission's lock.
      std::lock_guard hold(router->admission->lock);
      // And the real client's own, kept open for its next call.
      EXPECT_LE(router->admission->open, connections_per_address * from.size() + 1) << from.size();
    }
    for (int fd : held) ::close(fd);
    // The server lets the closed ones go as it notices them.
    for (int i = 0; i < 200; ++i) {
      {
        // Waits up to 2 s, 200 turns of 10 ms, so that the next round does not start with places
        // still taken by this one. The lock is let go before the sleep; holding it would keep the
        // server from counting down.
        std::lock_guard hold(router->admission->lock);
        if (router->admission->open == 0) break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  // A head that trickles in is cut off once its time is up.
  int trickle = raw_connection("127.0.0.6", port, "GET / HTTP/1.1\r\n");
  ASSERT_GE(trickle, 0);
  const auto started = std::chrono::steady_clock::now();
  // Empty text means closed without an answer: the mark would be there if the connection had
  // lasted the full 15 s.
  EXPECT_EQ(read_until_closed(trickle, 15s), "");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GT(took, 9s);
  EXPECT_LT(took, 12s);
  ::close(trickle);
  // The limit belongs to the whole process, so it is put back for whatever runs after this.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
}

// Two turns of the switch close together may run their bodies in either order: the later call's turn
// stands, on disk too, and a failed start takes back only its own turn.
TEST(RemoteSwitch, TheLaterCallsTurnStandsWhicheverBodyRunsLast) {
  test::KeyHome keys;
  RemoteState remote;
  remote.sync = sync::start_sync(keys.data.path, std::make_shared<Store>(keys.data.path));
  // A turn is taken when its order is not lower than that of the last one taken. After 4, order 3
  // is refused. Equal orders are accepted so that a failed start can undo its own turn: 6 switches
  // on, 6 again switches off. After 7, a late 5 changes nothing.
  struct Turn {
    bool on;
    std::uint64_t order;
    bool taken;
  };
  // In the order the bodies ran.
  const Turn turns[] = {
      {true, 2, true},
      {false, 1, false},  // dispatched before the on above, run after it
      {false, 4, true},
      {true, 3, false},
      {true, 6, true},
      {false, 6, true},   // call 6's start failed: it takes its own turn back
      {true, 7, true},
      {false, 5, false},  // an older call's failed start does not take back call 7's
  };
  // Holds the state that should stand and moves on with taken turns alone, so after a refused turn
  // the checks ask for the earlier state.
  bool expected = false;
  for (const auto& t : turns) {
    EXPECT_EQ(set_remote_switch(remote, t.on, t.order), t.taken) << t.order;
    if (t.taken) expected = t.on;
    EXPECT_EQ(remote_switch_on(*remote.sync), expected) << t.order;
    // The file is read again after each turn. A refused turn that changed the file but not the
    // memory would otherwise come to light only at the next start.
    auto saved = parse_json(test::read_file(keys.data.path / "sync" / "devices.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->at("on").as_bool(), expected) << t.order;
  }
}

TEST(PairingParts, CleanedFieldsTokensAndTheCookie) {
  struct Case {
    json::value value;
    std::size_t count;
    std::string out;
  };
  // Control characters go first, then the blanks at both ends, and the count is in characters, not
  // bytes. In the fourth row é, t, é, the control character U+0085 and x come in; with U+0085
  // gone, the remaining four fit the limit of 4 although they take 6 bytes. Counting before the
  // removal would lose the x.
  const Case cases[] = {
      {json::value(std::string(50, 'n')), 40, std::string(40, 'n')},
      {json::value("\x01\x1f \t\x7f"), 40, ""},
      {json::value("  Pixel\x07 8 "), 40, "Pixel 8"},
      {json::value("\xc3\xa9t\xc3\xa9\xc2\x85x"), 4, "\xc3\xa9t\xc3\xa9x"},
      {json::value(12), 40, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_field(&c.value, c.count), c.out) << c.out;
  // A null pointer stands for a member that is not there and gives the same empty text as a value
  // of the wrong type.
  EXPECT_EQ(clean_field(nullptr, 40), "");

  auto token = new_device_token();
  EXPECT_EQ(token.size(), 64U);
  EXPECT_TRUE(std::ranges::all_of(token, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  EXPECT_NE(token, new_device_token());

  // Secure is added when the forwarded protocol is exactly "https", lower case. Browsers do not
  // accept such a cookie over plain http from an ordinary address, so adding it there would leave
  // the device without its token. The empty entry means that the field is not sent.
  const std::pair<const char*, bool> protos[] = {{"https", true}, {"HTTPS", false}, {"http", false}, {"", false}};
  for (auto [proto, secure] : protos) {
    RequestHead head;
    if (*proto) head.insert("x-forwarded-proto", proto);
    Answer answer;
    set_device_cookie(answer, head, "t0k");
    EXPECT_EQ(answer[web::field::set_cookie],
              std::string("corvella_device=t0k; HttpOnly; SameSite=Strict; Path=/; Max-Age=31536000") +
                  (secure ? "; Secure" : ""))
        << proto;
  }
}

// Adds a pairing client to the served router. The helpers that reach into the shared state take
// the same locks as the server, whose thread is running at the same time.
struct Pairing : Served {
  // Puts a whole new code in place of any earlier one, so tries made against that one do not carry
  // over. A life of 0 s gives a code that has already run out when the request arrives.
  void open_code(std::chrono::seconds life = std::chrono::seconds(600)) {
    std::lock_guard hold(remote->code_lock);
    remote->code = PairingCode{"123456", std::chrono::steady_clock::now() + life, 0};
  }
  http::Response pair(const json::value& body, http::Headers headers = {}) {
    return call("POST", "/pair", to_json(body), std::move(headers));
  }
  static std::string error_of(const http::Response& r) { return std::string(text_member(parsed(r.body), "error").value_or("")); }
  // Takes the text between the first equals sign and the first semicolon: "corvella_device=t0k;
  // HttpOnly" gives "t0k". Without a cookie, find returns npos, adding 1 wraps to 0, and the
  // result is empty.
  static std::string cookie_token(const http::Response& r) {
    std::string cookie(r.header("Set-Cookie").value_or(""));
    auto start = cookie.find('=') + 1;
    return cookie.substr(start, cookie.find(';') - start);
  }
  // Returns a copy, so the caller can read it after the lock is gone. It shows the record at that
  // moment; a test that changes something asks again.
  std::optional<sync::Peer> peer_named(std::string_view name) {
    std::lock_guard hold(remote->sync->device_list_lock);
    for (const auto& p : remote->sync->device_list.peers)
      if (p.name == name) return p;
    return std::nullopt;
  }
  // Changes the list in memory and writes no file. An unknown id changes nothing and reports
  // nothing.
  void set_remote(std::string_view id, bool on) {
    std::lock_guard hold(remote->sync->device_list_lock);
    for (auto& p : remote->sync->device_list.peers)
      if (p.id == id) p.may.remote = on;
  }
};

TEST_F(Pairing, TheCodeIsCheckedUnderItsLimits) {
  const std::string none = "No pairing code is open. On that computer, open Devices in Corvella and press Add a device.";
  // No open code and a code that ran out wait as long as a wrong one: a watcher learns nothing sooner.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(pair(json::object{{"code", "123456"}})), none);
  open_code(std::chrono::seconds(0));
  EXPECT_EQ(error_of(pair(json::object{{"code", "123456"}})), "That code ran out. Make a new one on that computer.");
  // Two refusals of at least 1 s each. Had either been answered at once, the time between would
  // tell a caller whether a code is open.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000));

  // Four wrong tries of different kinds, then the right digits typed loosely still pair.
  open_code();
  // Text that is no JSON and an object without a code count as tries as well. Four are made here
  // because the fifth wrong one would close the code.
  for (const char* body : {R"({"code":"123457"})", R"({"code":"abcdef"})", "not json", "{}"}) {
    started = std::chrono::steady_clock::now();
    auto r = call("POST", "/pair", body);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(error_of(r), "That code is wrong.") << body;
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000)) << body;
  }
  // Blanks and hyphens are dropped from the code before it is compared, so "12 34-56" is 123456.
  auto paired = pair(json::object{{"code", "12 34-56"}, {"name", "Phone"}});
  EXPECT_EQ(paired.status, 200) << paired.body;
  EXPECT_EQ(error_of(pair(json::object{{"code", "123456"}})), none) << "a code is used once";

  // Five tries at the same moment are each counted, the fifth closes the code, and they wait their
  // turns one after another as tries in a row would.
  open_code();
  started = std::chrono::steady_clock::now();
  std::vector<std::future<http::Response>> tries;
  // Each try blocks its caller for its whole wait, so each runs on a thread of its own. The lambda
  // refers to the fixture, which is still there because all the futures are collected below.
  for (int i = 0; i < 5; ++i) tries.push_back(std::async(std::launch::async, [&] { return pair(json::object{{"code", "000000"}}); }));
  int closed = 0;
  for (auto& t : tries) {
    auto text = error_of(t.get());
    closed += text == "Too many wrong codes. That code no longer works. Make a new one on that computer.";
  }
  // Exactly one of the five is told that the code closed. Tries that read the count at the same
  // moment and wrote back the same number would leave it under five and close nothing.
  EXPECT_EQ(closed, 1);
  // Five waits of 1 s one after another make 5 s. Waits running side by side would be over after
  // about one, and guessing in parallel would cost no more than a single guess.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(5000));
  EXPECT_EQ(error_of(pair(json::object{{"code", "123456"}})), none);

  // A page of another server on this address may not even try: the code stays open for the right one.
  open_code();
  // The origin is looked at before the code, which is right in all three requests. They neither
  // use it up nor count as tries, so the same code still pairs after the loop.
  for (const char* origin : {"http://127.0.0.1:8000", "http://100.64.0.7:3000", "null"}) {
    auto r = pair(json::object{{"code", "123456"}, {"keep", true}}, {{"Origin", origin}});
    EXPECT_EQ(r.status, 403) << origin;
    EXPECT_EQ(error_of(r), "Not from this page") << origin;
    EXPECT_FALSE(r.header("Access-Control-Allow-Origin")) << origin;
  }
  EXPECT_EQ(pair(json::object{{"code", "123456"}}).status, 200);
}

TEST_F(Pairing, APhoneKeepsItsTokenInACookieOrItself) {
  open_code();
  auto r = pair(json::object{{"code", "123456"}, {"name", "  Phone\x01  "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"name":"Phone"})");
  std::string cookie(r.header("Set-Cookie").value_or(""));
  EXPECT_NE(cookie.find("; HttpOnly; SameSite=Strict"), std::string::npos);
  auto token = cookie_token(r);
  auto phone = peer_named("Phone");
  ASSERT_TRUE(phone);
  EXPECT_EQ(phone->kind, "browser");
  // The token went out once, in the cookie; the record has its digest. The rights that follow are
  // those of a fresh phone: remote control, but neither sync nor work.
  EXPECT_EQ(phone->inh, sha256_hex(token));
  EXPECT_EQ(phone->may, (sync::May{.remote = true, .sync = false, .work = false}));
  auto saved = test::read_file(keys.data.path / "sync" / "devices.json");
  EXPECT_EQ(saved.find(token), std::string::npos) << "only the digest is kept";

  auto own_name = sync::this_device(*remote->sync).second;
  const std::string origin(other_page);
  struct Keep {
    json::value keep;
    bool token;
  };
  // The JSON value true alone makes the page keep the token itself. The text "true" and the number
  // 1 look alike but lead to the cookie.
  const Keep keeps[] = {{json::value(true), true}, {json::value("true"), false}, {json::value(1), false}};
  for (const auto& k : keeps) {
    open_code();
    auto kept = pair(json::object{{"code", "123456"}, {"keep", k.keep}}, {{"Origin", origin}});
    ASSERT_EQ(kept.status, 200);
    auto body = parsed(kept.body);
    // The two ways exclude each other: the token is either in the body, with the header that lets
    // the other origin read it, or in the cookie, with neither. The name differs too: a page that
    // keeps its token is told this computer's name, the other gets its own name back, "A device"
    // when it sent none.
    EXPECT_EQ(member(body, "token") != nullptr, k.token) << kept.body;
    EXPECT_EQ(kept.header("Set-Cookie").has_value(), !k.token);
    EXPECT_EQ(kept.header("Access-Control-Allow-Origin").has_value(), k.token);
    EXPECT_EQ(text_member(body, "name"), k.token ? own_name : "A device");
  }
}

TEST_F(Pairing, EachProofOfADeviceOnPing) {
  open_code();
  auto token = cookie_token(pair(json::object{{"code", "123456"}, {"name", "Phone"}}));
  auto own_name = sync::this_device(*remote->sync).second;
  const std::string wrong(64, 'f');
  struct Case {
    http::Headers headers;
    long status;
  };
  // One good proof is enough: a stale cookie beside a valid bearer token still gets in. In the
  // socket's protocol list the token follows the entry "corvella", so that entry alone proves
  // nothing. "bearer" in lower case is not recognised.
  const Case cases[] = {
      {{{"Cookie", "a=b; corvella_device=" + token}}, 200},
      {{{"Sec-WebSocket-Protocol", "x, corvella, " + token}}, 200},
      {{{"Authorization", "Bearer " + token}}, 200},
      {{{"Cookie", "corvella_device=" + wrong}, {"Authorization", "Bearer " + token}}, 200},
      {{{"Cookie", "corvella_device=" + wrong}}, 401},
      {{{"Sec-WebSocket-Protocol", "corvella"}}, 401},
      {{{"Authorization", "bearer " + token}}, 401},
      {{}, 401},
  };
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  for (const auto& c : cases) {
    for (const std::string& origin : {std::string(other_page), own}) {
      auto headers = c.headers;
      headers.emplace_back("Origin", origin);
      auto r = call("GET", "/ping", {}, headers);
      EXPECT_EQ(r.status, c.status) << c.headers.size() << " " << r.body;
      // The origin is allowed on a 401 too. Without that header the browser would hide the answer
      // from the page, which could not tell a refusal from a network failure.
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), origin);
      if (c.status == 200) {
        EXPECT_EQ(r.body, to_json(json::object{{"ok", true}, {"name", own_name}, {"secure", false}}));
      }
    }
  }
  // A good cookie from a page of another server on the same address, or another port of a paired one.
  for (const char* origin : {"http://127.0.0.1:8000", "http://100.64.0.7:3000", "https://desk.tail1.ts.net"}) {
    auto r = call("GET", "/ping", {}, {{"Cookie", "corvella_device=" + token}, {"Origin", origin}});
    EXPECT_EQ(r.status, 403) << origin;
    EXPECT_EQ(error_of(r), "Not from this page") << origin;
    EXPECT_FALSE(r.header("Access-Control-Allow-Origin")) << origin;
  }
  auto preflight = call("OPTIONS", "/pair", {}, {{"Origin", std::string(other_page)}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), other_page);
  // The preflight itself gets its 204 for a foreign origin as well. What refuses the page is the
  // missing Access-Control-Allow-Origin, which makes the browser hold back the real request.
  for (const char* path : {"/pair", "/ping"}) {
    auto foreign = call("OPTIONS", path, {}, {{"Origin", "http://100.64.0.7:3000"}});
    EXPECT_EQ(foreign.status, 204) << path;
    EXPECT_FALSE(foreign.header("Access-Control-Allow-Origin")) << path;
  }

  auto id = peer_named("Phone")->id;
  // The token stays valid while the right is gone, so the answer is 403 with a reason and not 401.
  // Switching the right on again works without a new pairing.
  set_remote(id, false);
  auto off = call("GET", "/ping", {}, {{"Cookie", "corvella_device=" + token}});
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(error_of(off), "Remote control is off for this device");
  RequestHead head;
  head.insert(web::field::cookie, "corvella_device=" + token);
  EXPECT_FALSE(remote_device_for_request(*remote, head));
  set_remote(id, true);
  EXPECT_EQ(remote_device_for_request(*remote, head), id);
}

TEST_F(Pairing, AComputerPairsAndItsTicketsLetBrowsersIn) {
  auto [own_id, own_name] = sync::this_device(*remote->sync);
  // The port is a JSON value so that the rows below can also send a fraction, a negative number or
  // a text.
  auto computer = [&](json::value port, std::string token, std::string id) {
    return json::object{{"id", id}, {"name", "Laptop"}, {"token", token}, {"port", port}, {"os", "linux"}};
  };
  const std::string theirs(64, 'c');
  // Each row spoils one thing: a token of 31 characters, a port past 65535 or below 0, a fraction,
  // a port as text, this computer's own id, and an id that is empty once its control character is
  // removed.
  const json::object bad[] = {
      computer(9000, std::string(31, 'c'), "l1"), computer(65536, theirs, "l1"), computer(-1, theirs, "l1"),
      computer(1.5, theirs, "l1"),                computer("8797", theirs, "l1"), computer(9000, theirs, own_id),
      computer(9000, theirs, "\x01"),
  };
  for (const auto& c : bad) {
    open_code();
    auto r = pair(json::object{{"code", "123456"}, {"computer", c}});
    EXPECT_EQ(r.status, 400) << to_json(c);
    EXPECT_EQ(error_of(r), "That is not another Corvella");
    EXPECT_EQ(error_of(pair(json::object{{"code", "123456"}})).substr(0, 2), "No") << "the code is used up";
  }
  open_code();
  auto r = pair(json::object{{"code", "123456"}, {"computer", computer(9000, theirs, "l1")}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.header("Set-Cookie"));
  auto body = parsed(r.body);
  EXPECT_EQ(text_member(body, "id"), own_id);
  EXPECT_EQ(text_member(body, "os"), "linux");
  std::string bearer(text_member(body, "token").value_or(""));
  auto laptop = peer_named("Laptop");
  ASSERT_TRUE(laptop);
  // The host is the address the request came from and the port is the one the computer announced.
  // The port of the connection itself would be of no use for calling back.
  EXPECT_EQ(laptop->addr, "127.0.0.1:9000");
  // Two tokens, one for each direction: out is the one this computer will show to the laptop, kept
  // as it came, and inh is the digest of the one the laptop shows here. The laptop starts with
  // sync alone, so the ticket below is refused until remote is switched on.
  EXPECT_EQ(laptop->out, theirs);
  EXPECT_EQ(laptop->inh, sha256_hex(bearer));
  EXPECT_EQ(laptop->may, (sync::May{.remote = false, .sync = true, .work = false}));

  const http::Headers auth{{"Authorization", "Bearer " + bearer}};
  EXPECT_EQ(call("POST", "/ticket").status, 401);
  auto off = call("POST", "/ticket", {}, auth);
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(error_of(off), "Remote control is off for this computer on " + own_name + ". Turn it on there: Devices, Laptop.");
  set_remote("l1", true);

  std::vector<std::string> browsers;
  // Six browsers are let in where the record keeps five, so the oldest has to go. The newest
  // stands first in web, and afterwards the cookie of browser 0 gets 401 while the other five
  // still work.
  for (int i = 0; i < 6; ++i) {
    auto ticket = std::string(text_member(parsed(call("POST", "/ticket", {}, auth).body), "ticket").value_or(""));
    ASSERT_EQ(ticket.size(), 64U);
    // The ticket is enough by itself: no pairing code is open here, and the code sent with it does
    // no harm. A second use of the same ticket is refused, so a link can be opened once.
    auto used = pair(json::object{{"ticket", ticket}, {"code", "123456"}});
    ASSERT_EQ(used.body, R"({"ok":true})");
    browsers.push_back(cookie_token(used));
    EXPECT_EQ(error_of(pair(json::object{{"ticket", ticket}})), "That link ran out. Press Open again in Corvella.");
  }
  EXPECT_EQ(peer_named("Laptop")->web.front(), sha256_hex(browsers.back()));
  for (std::size_t i = 0; i < browsers.size(); ++i)
    EXPECT_EQ(call("GET", "/ping", {}, {{"Cookie", "corvella_device=" + browsers[i]}}).status, i == 0 ? 401 : 200) << i;

  // A ticket past its minute, and one of a computer whose remote control went off.
  auto late = std::string(text_member(parsed(call("POST", "/ticket", {}, auth).body), "ticket").value_or(""));
  {
    // Moves the expiry into the past instead of waiting a minute. The map is keyed by the ticket
    // as it was handed out, and at() would throw if it were not there.
    std::lock_guard hold(remote->tickets_lock);
    remote->tickets.at(late).expires = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  }
  EXPECT_EQ(error_of(pair(json::object{{"ticket", late}})), "That link ran out. Press Open again in Corvella.");
  auto early = std::string(text_member(parsed(call("POST", "/ticket", {}, auth).body), "ticket").value_or(""));
  // The right was on when the ticket was made and is off when it is used. It is checked again at
  // use, so switching it off also stops the tickets still on their way.
  set_remote("l1", false);
  EXPECT_EQ(pair(json::object{{"ticket", early}}).status, 403);

  // Under a known id, only the computer that holds that pairing's token replaces its record; the code
  // is used up either way.
  for (const std::string& proof : {std::string(), std::string(64, 'e'), std::string(token)}) {
    open_code();
    http::Headers headers;
    if (!proof.empty()) headers.emplace_back("Authorization", "Bearer " + proof);
    auto taken = pair(json::object{{"code", "123456"}, {"computer", computer(9002, theirs, "l1")}}, headers);
    EXPECT_EQ(taken.status, 403) << proof;
    EXPECT_EQ(error_of(taken), "Laptop is already paired. Remove it on the Devices page first.");
    EXPECT_EQ(peer_named("Laptop")->addr, "127.0.0.1:9000");
    EXPECT_EQ(error_of(pair(json::object{{"code", "123456"}})).substr(0, 2), "No");
  }
  open_code();
  // The laptop's own token is the proof that is accepted, and the same id now comes with a new
  // port.
  auto again = pair(json::object{{"code", "123456"}, {"computer", computer(9001, theirs, "l1")}}, auth);
  ASSERT_EQ(again.status, 200) << again.body;
  // Held to the end of the test, which works because no further request follows; one that needed
  // this lock would hang.
  std::lock_guard hold(remote->sync->device_list_lock);
  // The record was replaced and not added beside the old one. Two records under one id would make
  // the result of a lookup depend on their order.
  EXPECT_EQ(std::ranges::count_if(remote->sync->device_list.peers, [](const auto& p) { return p.id == "l1"; }), 1);
  EXPECT_EQ(std::ranges::find(remote->sync->device_list.peers, "l1", &sync::Peer::id)->addr, "127.0.0.1:9001");
}

}  // namespace
}  // namespace corvella
