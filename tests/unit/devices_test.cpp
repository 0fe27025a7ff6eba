// The Devices page's commands on the paired devices, and the pairing code they open with its QR code.
#include <gtest/gtest.h>

#include "core/application.h"
#include "page_calls.h"
#include "remote/devices.h"
#include "remote/pairing_code.h"
#include "test_support.h"

using namespace corvella;
using namespace corvella::test;
using namespace std::chrono_literals;

namespace {

TEST(PairingCode, TheObjectAndItsQrDrawing) {
  RemoteState remote;
  // With a null serving there is no host to name, so the link is only the path, the address is
  // null and, as no code is open in remote, zero seconds are left.
  auto bare = pairing_code_json(remote, "012345", nullptr);
  EXPECT_EQ(text_member(json::value(bare), "url"), "/pair#012345");
  EXPECT_TRUE(bare.at("addr").is_null());
  EXPECT_EQ(bare.at("left"), 0);
  const std::string qr(bare.at("qr").as_string());
  // A short link is version 1: 21 modules and the quiet zone; the finder's top row is seven dark modules.
  EXPECT_TRUE(qr.starts_with(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 29 29" width="172" height="172" )"
                             R"(shape-rendering="crispEdges" role="img" aria-label="QR code that opens the pairing page">)"
                             R"(<rect width="29" height="29" fill="#fff"/><path d="M4 4h1v1h-1zM5 4h1v1h-1zM6 4h1v1h-1z)"
                             R"(M7 4h1v1h-1zM8 4h1v1h-1zM9 4h1v1h-1zM10 4h1v1h-1zM)"))
      << qr;
  // The matched path step is 13 characters long, so the comparison reads the 7 that follow it. The
  // quiet zone is 4 modules wide, which puts the finder's dark row at x 4 to 10 and the light
  // separator at 11.
  EXPECT_NE(qr.compare(qr.find("M10 4h1v1h-1z") + 13, 7, "M11 4h1"), 0) << "the separator is light";
  EXPECT_TRUE(qr.ends_with(R"(" fill="#000"/></svg>)"));
  EXPECT_EQ(qr_svg(std::string(3000, 'x')), "") << "too long for any version";

  // Both an https name and a plain address are given, to show that the link prefers the name while
  // "addr" still reports the socket address.
  Serving serving{"http://100.64.0.5:8797", "", std::string("https://desk.tail1.ts.net"),
                  {boost::asio::ip::make_address("100.64.0.5"), 8797}, std::make_shared<StopHandle>()};
  remote.code = PairingCode{"654321", std::chrono::steady_clock::now() + 600s, 0};
  auto full = pairing_code_json(remote, "654321", &serving);
  EXPECT_EQ(text_member(json::value(full), "url"), "https://desk.tail1.ts.net/pair#654321");
  EXPECT_EQ(text_member(json::value(full), "addr"), "100.64.0.5:8797");
  // Two seconds of slack cover rounding down and the time spent since the code was made.
  EXPECT_GE(full.at("left").as_int64(), 598);
  serving.https.reset();
  EXPECT_EQ(text_member(json::value(pairing_code_json(remote, "654321", &serving)), "url"), "http://100.64.0.5:8797/pair#654321");
  // An expired code reports 0, not a negative count.
  remote.code->expires = std::chrono::steady_clock::now() - 1s;
  EXPECT_EQ(pairing_code_json(remote, "654321", &serving).at("left"), 0);

  // Digits are text, so a draw with leading zeros must still be six characters long; several draws
  // make meeting one likely.
  for (int i = 0; i < 20; ++i) {
    auto digits = new_pairing_digits();
    EXPECT_EQ(digits.size(), 6U);
    EXPECT_TRUE(std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) << digits;
  }
}

// Gives each test its own application with two paired devices. Members are built in the order
// declared, so shell and runtime must stay above app, which is constructed from them.
struct Devices : ::testing::Test {
  KeyHome keys;
  HeadlessShell shell;
  Runtime runtime{2, 2};
  std::shared_ptr<Application> app = std::make_shared<Application>(shell, runtime, false);
  std::shared_ptr<RemoteState> remote = std::make_shared<RemoteState>();
  // Guards events, which the shell's listener appends to; tests take it before they search the
  // list.
  std::mutex lock;
  std::vector<std::string> events;
  std::vector<std::string> stopped;

  void SetUp() override {
    remote->app = app;
    remote->sync = sync::start_sync(keys.data.path, std::make_shared<Store>(keys.data.path));
    // Records the id instead of ending real runs, so a test can tell whether and for whom a
    // command asked for that.
    remote->stop_runs_of_device = [this](std::string_view id) { stopped.emplace_back(id); };
    app->registry.put(remote);
    shell.listen([this](const HeadlessShell::Sent& sent) {
      std::lock_guard hold(lock);
      events.push_back(sent.event + " " + to_json(sent.payload));
    });
    sync::Peer phone, computer;
    // The two peers differ on purpose: p1 is a browser with the remote right alone, and c1 is a
    // computer that also holds web entries, which later tests expect to be cleared.
    phone.id = "p1", phone.name = "Phone", phone.kind = "browser", phone.may = {.remote = true, .sync = false, .work = false};
    computer.id = "c1", computer.name = "Desk", computer.may.remote = true, computer.web = {"a", "b"};
    remote->sync->device_list.peers = {phone, computer};
  }
  Result<json::value> run(const char* name, json::value args) { return dispatch_call(app, name, std::move(args), 10s); }
  // Registers a live connection for the device and returns its outbox, so that a test can read the
  // messages queued for it.
  std::shared_ptr<Outbox> connect(std::string device) {
    auto out = std::make_shared<Outbox>(boost::asio::system_executor());
    std::lock_guard hold(remote->connections_lock);
    remote->connections[remote->next_connection++] =
        PhoneConnection{std::move(device), OutboxSender(out), std::make_shared<StopHandle>()};
    return out;
  }
  // Returns a copy made under the lock. An unknown id gives a default Peer, whose empty id is how
  // a test sees that a device is gone.
  sync::Peer peer(std::string_view id) {
    std::lock_guard hold(remote->sync->device_list_lock);
    for (const auto& p : remote->sync->device_list.peers)
      if (p.id == id) return p;
    return {};
  }
};

TEST_F(Devices, RightsAreChangedOnlyWhereTheyMeanSomething) {
  struct Case {
    const char* id;
    const char* what;
    bool on;
    std::string outcome;
  };
  // The rows run in order on the same state, so their effects add up: the last two leave c1 with
  // work on and sync off. "Remote" with a capital is refused, as right names are matched exactly.
  const Case cases[] = {
      {"gone", "remote", true, "failed: That device is not paired any more"},
      {"p1", "sync", true, "failed: Only a computer with Corvella can do that"},
      {"c1", "Remote", false, "failed: Only a computer with Corvella can do that"},
      {"c1", "work", true, "null"},
      {"c1", "sync", false, "null"},
  };
  for (const auto& c : cases) {
    auto r = run("remote_may", json::object{{"id", c.id}, {"what", c.what}, {"on", c.on}});
    EXPECT_EQ(r ? to_json(*r) : "failed: " + r.error(), c.outcome) << c.id << " " << c.what;
  }
  EXPECT_EQ(peer("c1").may, (sync::May{.remote = true, .sync = false, .work = true}));
  EXPECT_EQ(peer("p1").may, (sync::May{.remote = true, .sync = false, .work = false}));
  // Granting work and setting sync to off stop nothing; the call below shows that withdrawing work
  // does.
  EXPECT_TRUE(stopped.empty());
  ASSERT_TRUE(run("remote_may", json::object{{"id", "c1"}, {"what", "work"}, {"on", false}}));
  EXPECT_EQ(stopped, std::vector<std::string>{"c1"});

  auto out = connect("c1");
  ASSERT_TRUE(run("remote_may", json::object{{"id", "c1"}, {"what", "remote"}, {"on", false}}));
  EXPECT_TRUE(peer("c1").web.empty());
  EXPECT_EQ(out->queued(), std::deque<std::string>{R"({"ev":"bye","data":"off"})"});
  // Turning remote on again restores the right but not the web entries that were cleared when it
  // went off.
  ASSERT_TRUE(run("remote_may", json::object{{"id", "c1"}, {"what", "remote"}, {"on", true}}));
  EXPECT_TRUE(peer("c1").web.empty());
}

TEST_F(Devices, ForgettingADeviceEndsWhatItHad) {
  {
    std::lock_guard hold(remote->sync->busy_elsewhere_lock);
    // One chat is held by the device to be forgotten and one by another, so the sync-busy event
    // must drop chat1 and keep chat2.
    remote->sync->busy_elsewhere = {{"chat1", {"c1", "Desk"}}, {"chat2", {"c9", "other"}}};
  }
  auto out = connect("c1");
  auto r = run("remote_forget", json::object{{"id", "c1"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(peer("c1").id, "");
  EXPECT_EQ(out->queued(), std::deque<std::string>{R"({"ev":"bye","data":"removed"})"});
  EXPECT_EQ(stopped, std::vector<std::string>{"c1"});
  {
    std::lock_guard hold(lock);
    EXPECT_NE(std::ranges::find(events, R"(sync-busy {"chat2":"other"})"), events.end());
    EXPECT_NE(std::ranges::find(events, R"(remote {"what":"state","serving":false})"), events.end());
  }
  EXPECT_EQ(r->at("devices").as_array().size(), 1U);
  // Forgetting an unknown id succeeds, so repeating the command does no harm.
  EXPECT_TRUE(run("remote_forget", json::object{{"id", "nobody"}}));
}

TEST_F(Devices, ANewCodeReplacesTheOpenOne) {
  {
    std::lock_guard hold(remote->serving_lock);
    remote->serving = Serving{"http://100.64.0.5:8797", "", std::nullopt,
                              {boost::asio::ip::make_address("100.64.0.5"), 8797}, std::make_shared<StopHandle>()};
  }
  auto first = run("remote_code", json::object{});
  ASSERT_TRUE(first) << first.error();
  EXPECT_GE(first->at("left").as_int64(), 599);
  std::string digits(first->at("digits").as_string());
  EXPECT_EQ(text_member(*first, "url"), "http://100.64.0.5:8797/pair#" + digits);
  for (int i = 0; i < 3; ++i) {
    auto next = run("remote_code", json::object{});
    ASSERT_TRUE(next);
    // Taken after the command returns and released at the end of each round, so the lock is not
    // held across a call to run. The reply is compared with the stored code, not with the previous
    // digits, since two draws may be equal.
    std::lock_guard hold(remote->code_lock);
    EXPECT_EQ(remote->code->digits, next->at("digits").as_string());
  }
  auto state = remote_state_json(*remote);
  std::lock_guard hold(remote->code_lock);
  EXPECT_EQ(state.at("code").at("digits").as_string(), remote->code->digits);
}

}  // namespace
