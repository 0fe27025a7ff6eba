// The phone's command channel over a real WebSocket on 127.0.0.1: who may open it, what its calls are
// answered, the news and chat-list changes that reach every phone and the main window, and how a
// connection ends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>

#include "core/app_state.h"
#include "core/application.h"
#include "page_calls.h"
#include "remote/chat_exchange.h"
#include "remote/phone_commands.h"
#include "remote/router.h"
#include "test_support.h"
#include "util/text.h"
#include "remote/phone_socket.h"
#include "voice/whisper.h"

using namespace corvella;
using namespace corvella::test;
namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace web = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Sixty-four characters in all. SetUp stores only the hash of this token, on peer "p1", so each
// connection opened with the cookie belongs to that one device.
const std::string token = std::string(60, 'a') + "beef";
const std::string cookie = "corvella_device=" + token;

// A phone page: a WebSocket client with its own loop, every wait bounded.
struct Phone {
  // Declared before the stream, which is constructed from it. Members are built in the order they
  // are declared.
  boost::asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  websocket::response_type answer;
  beast::flat_buffer buffer;

  // The handshake's outcome: "101" or the refusal's status and body.
  std::string open(unsigned short port, std::vector<std::pair<std::string, std::string>> headers) {
    beast::get_lowest_layer(ws).expires_after(10s);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    // The decorator is applied to the upgrade request while the handshake builds it. Using insert
    // keeps the fields already there, where set would replace one of the same name.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.insert(name, value);
    }));
    boost::system::error_code ec;
    ws.handshake(answer, "127.0.0.1:" + std::to_string(port), "/ws", ec);
    // Lifts the deadline set before connecting. Left in place, it could end a later read in
    // next(), which limits its own waiting.
    beast::get_lowest_layer(ws).expires_never();
    if (!ec) return "101";
    // When the upgrade is declined, the server's ordinary HTTP response is left in `answer`, which
    // is where the status and the text come from.
    return std::to_string(answer.result_int()) + " " + answer.body();
  }
  std::string open(unsigned short port) {
    return open(port, {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}});
  }

  // The next text the PC sends, "closed" once the PC has closed the socket, or "nothing" after `limit`.
  std::string next(std::chrono::milliseconds limit = 10s) {
    std::string out = "nothing";
    // A read appends to the buffer, so the previous message has to be removed first.
    buffer.clear();
    ws.async_read(buffer, [&](boost::system::error_code ec, std::size_t) {
      out = ec == websocket::error::closed ? "closed" : ec ? "failed: " + ec.message() : beast::buffers_to_string(buffer.data());
    });
    // The loop counts as stopped once it has run out of work, and run_for would then return at
    // once. It has to be restarted before each run.
    io.restart();
    io.run_for(limit);
    // The read is still pending, and its handler writes to `out`, a local variable. It is
    // cancelled and the loop runs once more so that the handler finishes before this function
    // returns. The handler leaves a failure text behind, hence the second assignment.
    if (out == "nothing") {
      beast::get_lowest_layer(ws).cancel();
      io.restart();
      io.run_for(1s);
      out = "nothing";
    }
    return out;
  }
  void send(std::string_view text, bool binary = false) {
    // The setting stays on the stream from one message to the next, so it is set for each one.
    // Otherwise a text sent after a binary frame would go out as binary too.
    ws.binary(binary);
    ws.write(boost::asio::buffer(text));
  }
  // Takes the very next text as the reply. Any news already sent to this phone must be read with
  // next() first, or it will be mistaken for the answer.
  std::string call(std::string_view text) {
    send(text);
    return next();
  }
};

// A raw request's status line and headers, for what a WebSocket client would not send.
std::string raw_answer(unsigned short port, const std::string& request) {
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(10s);
  stream.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  boost::asio::write(stream, boost::asio::buffer(request));
  beast::flat_buffer buffer;
  web::response<web::string_body> answer;
  boost::system::error_code ec;
  web::read(stream, buffer, answer, ec);
  return std::to_string(answer.result_int());
}

// The router on a loopback port, a phone "p1" with the remote right and "p2" without, the main window
// listened to.
struct Channel : ::testing::Test {
  KeyHome keys;
  HeadlessShell shell;
  // The shell and the runtime come before the application because its constructor is given both.
  Runtime runtime{3, 2};
  std::shared_ptr<Application> app = std::make_shared<Application>(shell, runtime, false);
  std::shared_ptr<App> state = std::make_shared<App>();
  std::shared_ptr<RemoteState> remote = std::make_shared<RemoteState>();
  StopRef stop = std::make_shared<StopHandle>();
  unsigned short port = 0;
  // Guards `events`, which the shell's listener fills while the test thread reads it in
  // events_when.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> events;  // "event target payload"

  // The peers, the store and both registry entries are in place before the listener is started, so
  // no connection can meet a half-filled state. The remote state shares the app state's store, so
  // what a test writes there is what a phone loads.
  void SetUp() override {
    make_app_state(*state, keys.data.path);
    app->registry.put(state);
    remote->app = app;
    remote->store = state->store;
    remote->sync = sync::start_sync(keys.data.path, state->store);
    sync::Peer phone, other;
    // The low `seen` value is a marker. A test can tell whether a handshake was recorded by
    // checking whether the value has moved from 2.
    phone.id = "p1", phone.name = "Phone", phone.kind = "browser", phone.may.remote = true, phone.seen = 2;
    phone.inh = sha256_hex(token);
    other.id = "p2", other.name = "Tablet", other.kind = "browser", other.seen = 2;
    other.inh = sha256_hex(std::string(64, 'c'));
    remote->sync->device_list.peers = {phone, other};
    app->registry.put(remote);
    shell.listen([this](const HeadlessShell::Sent& sent) {
      std::lock_guard hold(lock);
      // An event without a target is written as "all". One string for each event lets a test
      // compare order, target and payload in a single step.
      events.push_back(sent.event + " " + sent.target.value_or("all") + " " + to_json(sent.payload));
      changed.notify_all();
    });
    // Port 0 lets the system choose a free port. The number must be read before the acceptor is
    // moved into the coroutine below.
    tcp::acceptor acceptor(runtime.io(), {boost::asio::ip::address_v4::loopback(), 0});
    port = acceptor.local_endpoint().port();
    boost::asio::co_spawn(runtime.io(), serve_listener(std::move(acceptor), build_router(remote, ""), stop),
                          boost::asio::detached);
  }
  // The phones of a test are gone by now; their sessions end before the loop does.
  void TearDown() override {
    EXPECT_TRUE(eventually([&] { return open_connections() == 0; }));
    stop->signal();
  }

  std::int64_t seen(std::string_view id) {
    std::lock_guard hold(remote->sync->device_list_lock);
    for (const auto& p : remote->sync->device_list.peers)
      if (p.id == id) return p.seen;
    // An unknown id gives -1, which cannot be confused with the 2 that SetUp stores.
    return -1;
  }
  // The events so far, once there are at least `n` (or after five seconds).
  std::vector<std::string> events_when(std::size_t n) {
    std::unique_lock hold(lock);
    // The wait gives up the lock while it sleeps, so the listener can add events. After a timeout
    // the shorter list is still returned, and a failed comparison then shows what did arrive.
    changed.wait_for(hold, 5s, [&] { return events.size() >= n; });
    return events;
  }
  std::size_t open_connections() {
    std::lock_guard hold(remote->connections_lock);
    return remote->connections.size();
  }
};

TEST_F(Channel, OnlyAPairedDeviceWithTheRightFromAnOwnPageGetsTheChannel) {
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string outcome;
  };
  // The second row's token belongs to "p2", which is paired but has no remote right, and it gets
  // the same 401 as a stranger. The third row shows that the device is checked before the origin.
  // In the protocol header the name must be in lower case and stand before the token.
  const Case cases[] = {
      {{{"Origin", own}}, "401 Pair this device first"},
      {{{"Cookie", "corvella_device=" + std::string(64, 'c')}, {"Origin", own}}, "401 Pair this device first"},
      {{{"Origin", "http://evil.example"}}, "401 Pair this device first"},
      {{{"Sec-WebSocket-Protocol", "Corvella, " + token}, {"Origin", own}}, "401 Pair this device first"},
      {{{"Sec-WebSocket-Protocol", token + ", corvella"}, {"Origin", own}}, "401 Pair this device first"},
      {{{"Cookie", cookie}}, "403 Not from this page"},
      {{{"Cookie", cookie}, {"Origin", "http://evil.example"}}, "403 Not from this page"},
  };
  for (const auto& c : cases) {
    Phone phone;
    EXPECT_EQ(phone.open(port, c.headers), c.outcome) << to_json(json::value_from(c.headers));
  }
  // A refused handshake must not count as the device having been seen.
  EXPECT_EQ(seen("p2"), 2);

  // Beast's own refusals come before anything is looked up.
  const std::string head = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nCookie: " + cookie +
                           "\r\nOrigin: " + own + "\r\n";
  // Without upgrade headers the request gets 400. The next one asks for WebSocket version 12 and
  // gets 426.
  EXPECT_EQ(raw_answer(port, head + "\r\n"), "400");
  EXPECT_EQ(raw_answer(port, head + "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: "
                                    "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 12\r\n\r\n"),
            "426");
  EXPECT_EQ(seen("p1"), 2);

  // A key that is not Base64 of 16 bytes gets 400 before anything is looked up.
  for (const char* key : {"", "dGhlIHNhbXBsZSBub25jZQ", "dGhlIHNhbXBsZSBub25j====", "dGhlIHNhbXBsZSBub25jZR==",
                          "dGhlIHNhbXBsZSBub2*jZQ=="}) {
    // Each key breaks a different rule: it is empty, lacks its padding, has four padding signs,
    // has stray bits, or holds a character outside the alphabet. In the fourth, two characters
    // carry 12 bits for one byte of 8, so the last four bits must be zero. "Q" is 16, binary
    // 010000, and passes; "R" is 17, binary 010001, and does not.
    EXPECT_EQ(raw_answer(port, head + "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " + key +
                                   "\r\nSec-WebSocket-Version: 13\r\n\r\n"),
              "400")
        << key;
  }
  EXPECT_EQ(seen("p1"), 2);

  // Pages of other servers on the same addresses ride the cookie no further than the handshake; a
  // paired computer's page is let in only on the origin that computer gave.
  {
    sync::Peer computer;
    computer.id = "c1", computer.name = "Laptop", computer.pages = {"http://100.64.0.7:8797"};
    std::lock_guard hold(remote->sync->device_list_lock);
    // Added at the end of the list, so the phone stays at index 0, where the reset of `seen`
    // further down expects it.
    remote->sync->device_list.peers.push_back(computer);
  }
  for (const std::string& origin : {std::string("http://127.0.0.1:1"), std::string("https://100.64.0.9:8443"),
                                   std::string("http://localhost:5173"), std::string("http://100.64.0.7:3000"),
                                   "https://127.0.0.1:" + std::to_string(port)}) {
    // The cookie is the valid one in each round, so the origin alone decides. Among the rows are
    // the paired computer's host on another port and this server's own host and port under https.
    Phone phone;
    EXPECT_EQ(phone.open(port, {{"Cookie", cookie}, {"Origin", origin}}), "403 Not from this page") << origin;
  }
  for (const char* origin : {"http://127.0.0.1:8797", "http://100.64.0.7:8797"}) {
    Phone phone;
    EXPECT_EQ(phone.open(port, {{"Cookie", cookie}, {"Origin", origin}}), "101") << origin;
  }
  {
    std::lock_guard hold(remote->sync->device_list_lock);
    // The two connections just opened may have moved the time. Setting it back to 2 means the
    // check after the next handshake proves that this handshake recorded it.
    remote->sync->device_list.peers[0].seen = 2;
  }
  Phone plain;
  ASSERT_EQ(plain.open(port), "101");
  EXPECT_EQ(plain.answer.count(web::field::sec_websocket_protocol), 0U);
  EXPECT_GT(seen("p1"), 2);
  // The new time must be in the saved device list as well as in memory by the time the client has
  // its answer.
  EXPECT_NE(read_file(keys.data.path / "sync" / "devices.json").find(std::to_string(seen("p1"))), std::string::npos);

  // Through the token entry, from another computer's page: only "corvella" is echoed.
  Phone far;
  ASSERT_EQ(far.open(port, {{"Sec-WebSocket-Protocol", "x, corvella, " + token}, {"Origin", "http://100.64.0.7:8797"}}),
            "101");
  EXPECT_EQ(far.answer[web::field::sec_websocket_protocol], "corvella");
  // The whole response head is turned into text, so the search for the token covers all its fields
  // and not just the protocol one.
  std::ostringstream whole;
  whole << far.answer.base();
  EXPECT_EQ(whole.str().find(token), std::string::npos);
}

TEST_F(Channel, CallsAreAnsweredByIdAndOddFramesDoNotStopTheSession) {
  Phone phone;
  ASSERT_EQ(phone.open(port), "101");
  // Neither odd frame gets a reply. If one did, the first call below would read that text in place
  // of its own answer.
  phone.send("not json");
  phone.send("\x01\x02", true);
  phone.ws.ping({});
  EXPECT_EQ(phone.call(R"({"id":1,"cmd":"newer","args":{}})"), R"({"id":1,"ok":false})");
  // The tail of a reply whose id is a string: it closes the id's quote and adds the error. It
  // completes the row with id "a".
  const std::string unknown = std::string(R"(","err":")") + unknown_phone_command_text + "\"}";
  // A missing id comes back as null, and a string id comes back as a string. Missing args are
  // accepted, command names are case-sensitive, and "run" wants a chat with a string id and at
  // least one pane.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"cmd":"newer"})", R"({"id":null,"ok":false})"},
      {R"([1,2])", std::string(R"({"id":null,"err":")") + unknown_phone_command_text + "\"}"},
      {R"({"id":"a","cmd":5})", "{\"id\":\"a" + unknown},
      {R"({"id":2,"cmd":"Load"})", "{\"id\":2,\"err\":\"" + std::string(unknown_phone_command_text) + "\"}"},
      {R"({"id":3,"cmd":"ask","args":{}})", "{\"id\":3,\"err\":\"" + std::string(ask_refused_text) + "\"}"},
      {R"({"id":4,"cmd":"remote","args":7})", "{\"id\":4,\"err\":\"" + std::string(pc_only_text) + "\"}"},
      {R"({"id":5,"cmd":"folder"})", "{\"id\":5,\"err\":\"" + std::string(folder_refused_text) + "\"}"},
      {R"({"id":6,"cmd":"waiting_card","args":{"id":"none"}})", R"({"id":6,"ok":null})"},
      {R"({"id":7,"cmd":"run","args":{"chat":{"id":"c","panes":[]}}})", R"({"id":7,"err":"That chat is not complete"})"},
      {R"({"id":8,"cmd":"run","args":{"chat":{"id":9,"panes":[{}]}}})", R"({"id":8,"err":"That chat is not complete"})"},
      {R"({"id":9,"cmd":"voice_end"})", R"({"id":9,"ok":null})"},
  };
  for (const auto& [call, reply] : cases) EXPECT_EQ(phone.call(call), reply) << call;

  // A message of exactly the limit is read; one byte more ends the connection.
  const std::string start = R"({"id":10,"cmd":"newer","args":{"pad":")", finish = "\"}}";
  // The text before the padding is 38 bytes long and the text after it 3, so the padding is the
  // limit less 41 and the whole message is exactly the limit.
  std::string biggest = start + std::string(phone_message_limit - start.size() - finish.size(), 'x') + finish;
  EXPECT_EQ(phone.call(biggest), R"({"id":10,"ok":false})");
  // The extra byte goes inside the padding string, so the message is still valid JSON and only its
  // size can be the reason for the close.
  biggest.insert(start.size(), "x");
  phone.send(biggest);
  EXPECT_NE(phone.next().find("closed"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return open_connections() == 0; }));
}

TEST(PhoneDispatch, NoCommandOffTheListIsRun) {
  HeadlessShell shell;
  Runtime runtime{2, 1};
  auto app = std::make_shared<Application>(shell, runtime, false);
  auto remote = std::make_shared<RemoteState>();
  remote->app = app;
  std::set<std::string_view> allowed(phone_command_names().begin(), phone_command_names().end());
  // Names listed twice would collapse in the set, so this counts different names. Adding or
  // removing a phone command means changing the number here.
  EXPECT_EQ(allowed.size(), 30U);
  for (auto name : allowed) EXPECT_NE(find_command(name), nullptr) << name << " is a command of the PC";
  // Near misses and names that may not be in the table: "remot" is one letter short of the PC-only
  // prefix, and "Load" differs only in its capital. The loop below adds each command of the PC
  // that a phone may not call.
  std::vector<std::string> names{"", "remote", "remot", "far_ask", "voice_steer", "Load"};
  for (const auto& command : command_table())
    if (!allowed.contains(command.name)) names.emplace_back(command.name);
  for (const auto& name : names) {
    // The coroutine runs on the runtime's threads while get() blocks this one until the answer is
    // there.
    auto answer = boost::asio::co_spawn(runtime.io(), phone_dispatch(remote, name, json::object(), 1),
                                        boost::asio::use_future)
                      .get();
    const bool pc_only = name.size() >= 6 && name.starts_with("remote");
    std::string expected = name == "ask" ? ask_refused_text : pc_only ? pc_only_text : unknown_phone_command_text;
    if (!answer) {
      // Some commands without the "remote" prefix are refused with the PC-only text as well.
      // Either refusal shows that the command did not run.
      if (expected == unknown_phone_command_text && answer.error() == pc_only_text) continue;  // a key or limit
      EXPECT_EQ(answer.error(), expected) << name;
    } else {
      ADD_FAILURE() << name << " ran: " << to_json(*answer);
    }
  }
  // A refused command must not leave a trace in the main window either.
  EXPECT_TRUE(shell.sent().empty());
}

TEST_F(Channel, StartStateNewsAndChatChangesReachEveryPhoneAndTheMainWindow) {
  // The number and the chat whose id is a number are there to be dropped: the load below returns
  // chat "a" alone.
  store_write(*state->store, "chats", json::array{json::object{{"id", "a"}, {"panes", json::array{}}}, 7,
                                                  json::object{{"id", 3}}});
  store_write(*state->store, "settings", json::object{{"last", "claude"}, {"folders", json::array{"/x", 2}}});
  Phone one, two;
  ASSERT_EQ(one.open(port), "101");
  ASSERT_EQ(two.open(port), "101");
  // A client can have its 101 before the server has entered the connection in its list. News
  // relayed too early would miss that phone.
  ASSERT_TRUE(eventually([&] { return open_connections() == 2; }));

  // The change with state "waiting" is also kept as a card, which is why the load below lists "k1"
  // under "waiting". The plain text news after it leaves no card.
  relay_reply_event(*app, json::object{{"pane", "p"}, {"news", json::object{{"change", json::object{{"id", "k1"}, {"state", "waiting"}}}}}});
  relay_reply_event(*app, json::object{{"pane", "p"}, {"news", "text"}});
  // Both phones read their two messages here, so that the calls below find their own replies next.
  for (Phone* phone : {&one, &two}) {
    EXPECT_EQ(phone->next(), R"({"ev":"reply","data":{"pane":"p","news":{"change":{"id":"k1","state":"waiting"}}}})");
    EXPECT_EQ(phone->next(), R"({"ev":"reply","data":{"pane":"p","news":"text"}})");
  }
  auto load = one.call(R"({"id":1,"cmd":"load","args":{}})");
  EXPECT_EQ(load, R"({"id":1,"ok":{"chats":[{"id":"a","panes":[]}],"live":[],"waiting":[{"id":"k1","state":"waiting"}],)"
                  R"("settings":{"last":"claude"},"models":[],"claudeKey":false,"folders":[],"shelf":{}}})");

  // The main window's delta goes to every phone; a phone's to the main window and the other phone.
  auto r = dispatch_call(app, "remote_sync", json::object{{"delta", json::object{{"live", json::array{json::array{"p", 5}}}}}}, 5s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(one.next(), R"({"ev":"sync","data":{"live":[["p",5]]}})");
  EXPECT_EQ(two.next(), R"({"ev":"sync","data":{"live":[["p",5]]}})");
  // The phone's "live" is dropped and only "gone" goes on to the other phone. The sender gets its
  // reply and no copy of its own delta.
  EXPECT_EQ(one.call(R"({"id":2,"cmd":"sync","args":{"delta":{"gone":["a"],"live":[]}}})"), R"({"id":2,"ok":null})");
  EXPECT_EQ(two.next(), R"({"ev":"sync","data":{"gone":["a"]}})");
  // The chat is new, so the other phone receives it as a chat change. "yes" is not a JSON true, so
  // the main window is told false.
  EXPECT_EQ(one.call(R"({"id":3,"cmd":"run","args":{"chat":{"id":"n","panes":[{}]},"useKey":"yes"}})"), R"({"id":3,"ok":null})");
  EXPECT_EQ(two.next(), R"({"ev":"sync","data":{"chats":[{"id":"n","panes":[{}]}]}})");
  EXPECT_TRUE(one.call(R"({"id":4,"cmd":"load"})")
                  .starts_with(R"({"id":4,"ok":{"chats":[{"id":"n","panes":[{}]}],"live":[["p",5]],"waiting")"));

  // The end of pane "p" also removes its waiting card, which the last check of this test confirms.
  relay_reply_event(*app, json::object{{"pane", "p"}, {"end", json::object()}});
  EXPECT_EQ(two.next(), R"({"ev":"reply","data":{"pane":"p","end":{}}})");
  // Each load tells the main window "joined", which accounts for two of the eight lines. The
  // window's own delta is absent because it is not sent back to where it came from. For "run", the
  // changed chat must arrive before the order to run it.
  const std::vector<std::string> expected{
      R"(reply all {"pane":"p","news":{"change":{"id":"k1","state":"waiting"}}})",
      R"(reply all {"pane":"p","news":"text"})",
      R"(remote main {"what":"joined"})",
      R"(remote-chats main {"gone":["a"]})",
      R"(remote-chats main {"chats":[{"id":"n","panes":[{}]}]})",
      R"(remote main {"what":"run","chat":"n","useKey":false})",
      R"(remote main {"what":"joined"})",
      R"(reply all {"pane":"p","end":{}})",
  };
  EXPECT_EQ(events_when(expected.size()), expected);
  std::lock_guard hold(remote->cards_lock);
  EXPECT_TRUE(remote->waiting_cards.empty());
}

TEST_F(Channel, AByeArrivesBeforeTheCloseAndALeavingListenerEndsItsVoiceTurn) {
  // A stand-in listener: ready at once, then it only reads.
  fs::path entry = keys.home.path / "share" / "Python" / "sh";
  fs::create_directories(entry / "lib" / "python3.11" / "site-packages" / "whisper");
  fs::create_directories(entry / "bin");
  // The loop keeps the process alive until its input is closed, as a listener waiting for sound
  // would be.
  write_file(entry / "bin" / "python3", "#!/bin/sh\necho '{\"ready\": true}'\nwhile read -r l; do :; done\n");
  fs::permissions(entry / "bin" / "python3", fs::perms::owner_all);
  ::mkdir((keys.home.path / "run").c_str(), 0700);
  // Set before the listener is started, so that it is looked for in the temporary folders. The old
  // values return only when the test ends, after stop_whisper.
  ScopedEnv data("XDG_DATA_HOME", (keys.home.path / "share").c_str()), run("XDG_RUNTIME_DIR", (keys.home.path / "run").c_str());
  auto voice = std::make_shared<voice::Voice>();
  app->registry.put(voice);

  // Two pages of the same device, since both use the one cookie. The voice turn belongs to the
  // connection that started it: the other page's "voice_end" is answered normally but leaves the
  // turn alone.
  Phone talker, other;
  ASSERT_EQ(talker.open(port), "101");
  ASSERT_EQ(other.open(port), "101");
  // The listener's first line and the reply may come in either order.
  std::set<std::string> started{talker.call(R"({"id":1,"cmd":"voice_start"})"), talker.next()};
  EXPECT_EQ(started, (std::set<std::string>{R"({"ev":"voice","data":{"ready":true}})", R"({"id":1,"ok":1})"}));
  EXPECT_EQ(other.call(R"({"id":1,"cmd":"voice_end"})"), R"({"id":1,"ok":null})");
  {
    std::lock_guard hold(remote->voice_lock);
    EXPECT_TRUE(remote->voice_listener.phone);
  }
  talker.ws.close(websocket::close_code::normal);
  // The server notices the close on its own threads, so the end of the turn has to be waited for.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard hold(remote->voice_lock);
    return !remote->voice_listener.phone;
  }));

  close_device_connections(*remote, "p1", "removed");
  EXPECT_EQ(other.next(), R"({"ev":"bye","data":"removed"})");
  EXPECT_EQ(other.next(), "closed");
  // Checked without waiting: the entry must already be gone once the phone has seen the close.
  EXPECT_EQ(open_connections(), 0U);
  voice::stop_whisper(*voice);
}

TEST(ChatMirror, DeltasMergeAsTheListAllowsAndOnlyTheMainWindowSetsLive) {
  // The second number tells two versions of a chat with the same id apart.
  auto chat = [](const char* id, int v = 0) { return json::value(json::object{{"id", id}, {"v", v}}); };
  struct Case {
    const char* what;
    json::value delta;
    bool main_window;
    std::vector<std::string> order;
    std::string live;
  };
  // New chats go to the front one at a time, so A and then B gives B, A. A known chat keeps its
  // place. With the order c, a the unlisted b moves ahead of them, and the unknown "zz" is
  // ignored. The stored entry without an id never gets a place.
  const Case cases[] = {
      {"two new chats", json::object{{"chats", json::array{chat("A"), chat("B"), json::object{{"id", 1}}, 5}}}, false,
       {"B", "A", "a", "b", "c"}, "[]"},
      {"a known chat", json::object{{"chats", json::array{chat("b", 2)}}}, false, {"a", "b", "c"}, "[]"},
      {"gone", json::object{{"gone", json::array{"b", "zz", 3}}}, false, {"a", "c"}, "[]"},
      {"order", json::object{{"order", json::array{"c", "a", "zz"}}}, false, {"b", "c", "a"}, "[]"},
      {"live from a phone", json::object{{"live", json::array{json::array{"p", 1}}}}, false, {"a", "b", "c"}, "[]"},
      {"live from the window", json::object{{"live", json::array{json::array{"p", 1}}}}, true, {"a", "b", "c"}, R"([["p",1]])"},
      {"not an object", json::array{1}, true, {"a", "b", "c"}, "[]"},
  };
  for (const auto& c : cases) {
    // A fresh state for each row, with nothing loaded beforehand: apply_chat_delta itself has to
    // fill the mirror from the store.
    RemoteState remote;
    TempDir data;
    remote.store = std::make_shared<Store>(data.path);
    store_write(*remote.store, "chats", json::array{chat("a"), chat("b"), chat("c"), json::object{{"title", "no id"}}});
    apply_chat_delta(remote, c.delta, c.main_window);
    EXPECT_EQ(remote.mirror->order, c.order) << c.what;
    EXPECT_EQ(to_json(remote.mirror->live), c.live) << c.what;
  }
  RemoteState damaged;
  TempDir data;
  damaged.store = std::make_shared<Store>(data.path);
  // The stored list is cut off in the middle. It counts as empty, and the delta is still applied
  // on top.
  write_file(data.path / "chats.json", "[{\"id\":");
  apply_chat_delta(damaged, json::object{{"chats", json::array{chat("x")}}}, true);
  EXPECT_EQ(damaged.mirror->order, std::vector<std::string>{"x"});
}

}  // namespace
