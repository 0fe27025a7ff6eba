// Calls to another paired computer: the far call's reply or its sorted failure, the sync call's
// response or sentence, and opening the other computer's phone page through its ticket. The other
// computer is a Node stand-in in a second network namespace, on a veth pair from this test's own.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/application.h"
#include "far/pair_computer.h"
#include "far/peer_calls.h"
#include "page_calls.h"
#include "remote/remote.h"
#include "test_support.h"
#include "util/process.h"
#include "util/text.h"

using namespace corvella;
using namespace corvella::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

sync::Peer computer(std::string id, std::string name, std::string addr, char token) {
  sync::Peer p;
  p.id = std::move(id), p.name = std::move(name), p.addr = std::move(addr), p.out = std::string(64, token);
  p.kind = "desktop";
  return p;
}

// Empty lines are dropped, so a closing line break adds no entry and an empty text gives an empty
// list.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Each test runs in a process of its own, so the namespace is the test's alone; a namespace is a
// thread's own, so the runtime's threads start after it is made. This side has
// 100.64.0.1 on ts0; the other namespace 100.64.0.2 on ts1, with the stand-in on ports 8797 and 9001
// and nothing on 9002. 100.64.0.3 has nobody behind it.
struct PeerCalls : ::testing::Test {
  TempDir tmp;
  std::optional<Helper> other;
  HeadlessShell shell;
  std::optional<Runtime> runtime;
  std::shared_ptr<Application> app;
  KeyHome keys;
  std::shared_ptr<RemoteState> remote = std::make_shared<RemoteState>();
  std::shared_ptr<far::Far> far = std::make_shared<far::Far>();

  void SetUp() override {
    const std::vector<std::string> program{node_program().string(),
                                           std::string(CORVELLA_SOURCE_DIR) + "/tests/fakes/peer_stand_in.mjs", "100.64.0.2"};
    if (!start_namespace_peer(other, program, Helper::Output{tmp.path / "out", tmp.path / "err"}))
      GTEST_SKIP() << "no network namespace can be made here";
    ASSERT_FALSE(HasFailure());

    runtime.emplace(2, 2);
    app = std::make_shared<Application>(shell, *runtime, false);
    remote->app = app;
    remote->sync = sync::start_sync(keys.data.path, std::make_shared<Store>(keys.data.path));
    // Commands called by name are given just the application, so they need the remote state in its
    // registry.
    app->registry.put(remote);
    // One sync state serves both, so the peers listed below are the ones that far calls look up.
    far->sync = remote->sync;
    sync::Peer phone;
    phone.id = "p1", phone.name = "Phone", phone.kind = "browser", phone.addr = "100.64.0.2";
    remote->sync->device_list.peers = {
        phone,
        computer("c1", "Desk", " http://100.64.0.2/ ", 'a'),
        computer("c2", "Closed", "100.64.0.2:9002", 'a'),
        computer("c3", "Silent", "100.64.0.2:9001", 'a'),
        computer("c4", "Away", "100.64.0.3", 'a'),
        computer("c5", "Odd", "100.64.0.2", 'b'),
        computer("c6", "Garbled", "100.64.0.2", 'c'),
        computer("c7", "Forgot", "100.64.0.2", 'd'),
        computer("c8", "Outside", "127.0.0.1:8797", 'a'),
        computer("c9", "Endless", "100.64.0.2", 'e'),
        computer("c10", "Heavy", "100.64.0.2", 'f'),
    };
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // The task runs on the runtime's threads while the test thread blocks for its result, so this
    // must not be called from one of those threads.
    return asio::co_spawn(runtime->io(), std::move(task), asio::use_future).get();
  }
  // The requests the stand-in saw, after its "ready" line.
  std::vector<json::value> seen() {
    std::vector<json::value> out;
    for (const auto& line : split_lines(read_file(tmp.path / "out")))
      if (line.starts_with('{')) out.push_back(parsed(line));
    return out;
  }
  // The id must be one that far_peer_by_id finds, since its result is dereferenced at once. The
  // caller gets a copy.
  sync::Peer peer(std::string_view id) { return *far::far_peer_by_id(*remote->sync, id); }
};

TEST_F(PeerCalls, AFarCallGivesTheReplyOrSortsItsFailure) {
  using Kind = far::PeerFailure::Kind;
  // `arrived` is what the failure must say about the request: true when it was sent and the reply
  // then failed to come or broke off, so the other computer may have acted on it; false when no
  // connection was made or a clear refusal came back.
  struct Case {
    const char* peer;
    const char* what;
    std::chrono::milliseconds limit;
    Kind kind;
    std::string text;  // empty: a success
    bool arrived;
  };
  const std::string not_paired = "That computer is not paired any more. Pick where this chat works under the message box.";
  const std::string off = " is not answering. It may be off or asleep, or Tailscale may be off on it.";
  const Case cases[] = {
      {"c1", "look", 5s, Kind::refusal, "", false},
      {"p1", "look", 5s, Kind::refusal, not_paired, false},
      {"nobody", "look", 5s, Kind::refusal, not_paired, false},
      {"c8", "look", 5s, Kind::unreachable, "127.0.0.1 is not on Tailscale, so nothing was sent to it.", false},
      {"c2", "look", 5s, Kind::unreachable,
       "Closed is not answering. It is on, but Corvella is not open there, or its switch on the Devices page is off.", false},
      {"c3", "watch", 1s, Kind::unreachable, "Silent" + off, true},
      {"c4", "look", 5s, Kind::unreachable, "Away" + off, false},
      {"c1", "gone", 5s, Kind::refusal, "Desk does not know this computer any more. Pair them again on the Devices page.", false},
      {"c1", "nothing", 5s, Kind::refusal, "No such thing", false},
      {"c1", "bare", 5s, Kind::refusal, "Desk needs the newest Corvella.", false},
      {"c1", "broken", 5s, Kind::refusal, "Desk needs the newest Corvella.", false},
      {"c1", "number", 5s, Kind::refusal, "Desk needs the newest Corvella.", false},
      {"c1", "plain", 5s, Kind::unreachable, "Desk is not answering. The connection was lost.", true},
      {"c1", "cut", 5s, Kind::unreachable, "Desk is not answering. The connection was lost.", true},
  };
  for (const auto& c : cases) {
    // Timed so that the limit itself is tested: the silent computer has 1 second and must have
    // failed before 2 have passed.
    auto started = std::chrono::steady_clock::now();
    auto r = run(far::call_far_peer(c.limit, far, c.peer, c.what, json::object{{"n", 1}}));
    auto took = std::chrono::steady_clock::now() - started;
    const std::string where = std::string(c.peer) + " " + c.what;
    if (c.text.empty()) {
      ASSERT_TRUE(r) << where << ": " << r.error().text;
      EXPECT_EQ(to_json(*r), R"({"ok":true,"got":{"n":1}})");
      continue;
    }
    ASSERT_FALSE(r) << where;
    EXPECT_EQ(r.error().kind, c.kind) << where;
    EXPECT_EQ(r.error().text, c.text) << where;
    EXPECT_EQ(r.error().may_have_arrived, c.arrived) << where;
    EXPECT_LT(took, c.limit + 1s) << where;
  }
  // Only the calls that went out reached the other computer, each with its token and the body.
  auto requests = seen();
  // These are the eight rows for c1. The silent computer's row went to the other port and is not
  // recorded, and the remaining rows ended before a request was sent.
  ASSERT_EQ(requests.size(), 8U);
  // The calls ran one after another, so the first request belongs to the first row.
  EXPECT_EQ(to_json(requests[0]), to_json(json::object{{"method", "POST"}, {"path", "/work/look"},
                                                       {"authorization", "Bearer " + std::string(64, 'a')},
                                                       {"body", R"({"n":1})"}}));
}

TEST_F(PeerCalls, ASyncCallGivesTheResponseOrOneSentence) {
  struct Case {
    const char* peer;
    const char* path;
    std::string outcome;
  };
  // A success is written as the status, a blank and the body; a failure as its sentence alone. The
  // closed port gets a vaguer sentence here than from a far call, which says that the computer is
  // on.
  const Case cases[] = {
      {"c1", "/sync/hello", R"(200 {"hello":true})"},
      {"c1", "/sync/changes", "Desk needs the newest Corvella."},
      {"c7", "/ticket", "Forgot does not know this device any more. Pair them again."},
      {"c1", "/sync/file", "That file is busy"},
      {"c1", "/sync/poke", "Desk said no (500)"},
      {"c2", "/sync/hello",
       "Closed is not answering. It may be off or asleep, Tailscale may be off, or its Corvella is closed or older than "
       "this one."},
      {"c8", "/sync/hello", "127.0.0.1 is not on Tailscale, so nothing was sent to it."},
  };
  for (const auto& c : cases) {
    // Takes the peer's record and not its id, so the "not paired any more" refusal of far calls
    // has no row here.
    auto r = run(far::call_sync_peer(json::object{}, peer(c.peer), c.path));
    EXPECT_EQ(r ? std::to_string(r->status) + " " + r->body : r.error(), c.outcome) << c.peer << " " << c.path;
  }
}

// The highest resident size since the last reset, in bytes.
std::uint64_t peak_memory() {
  // The kernel gives the figure in kB after a label of six characters: "VmHWM:  2048 kB" gives
  // 2048 * 1024 = 2097152 bytes. The number reader skips the blanks in front and stops at the
  // unit.
  for (const auto& line : split_lines(read_file("/proc/self/status")))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

TEST_F(PeerCalls, AnAnswerPastItsKindsLimitIsCutOffWithASentence) {
  const std::string sync_cut = " sent an answer larger than 16 MB, so Corvella stopped reading it.";
  const std::string work_cut = " sent an answer larger than 32 MB, so Corvella stopped reading it.";
  struct Case {
    const char* peer;
    const char* path;
    std::string outcome;
  };
  // A path with a leading slash goes out as a sync call, with the 16 MB limit; the bare word goes
  // out as a far call, with 32 MB. Both oversized senders are tried against both limits.
  const Case cases[] = {
      {"c9", "/sync/changes", "Endless" + sync_cut},
      {"c10", "/sync/changes", "Heavy" + sync_cut},
      {"c9", "flood", "Endless" + work_cut},
      {"c10", "flood", "Heavy" + work_cut},
  };
  for (const auto& c : cases) {
    // Resets the peak, so that each case is measured from where it starts.
    std::ofstream("/proc/self/clear_refs") << "5";
    // Growth of up to 100 << 20 = 104857600 bytes is allowed, which leaves room above the 32 MB
    // limit for buffers and copies. Unused where the comparison is compiled out.
    [[maybe_unused]] const auto before = peak_memory();
    const auto started = std::chrono::steady_clock::now();
    std::string outcome;
    if (std::string_view(c.path).starts_with('/')) {
      auto r = run(far::call_sync_peer(json::object{}, peer(c.peer), c.path));
      outcome = r ? std::to_string(r->status) : r.error();
    } else {
      auto r = run(far::call_far_peer(10s, far, c.peer, c.path, json::object{}));
      outcome = r ? json::serialize(*r) : r.error().text;
      if (!r) {
        // The computer did answer, so this must not be sorted as unreachable.
        EXPECT_EQ(r.error().kind, far::PeerFailure::Kind::refusal) << c.peer;
      }
    }
    EXPECT_EQ(outcome, c.outcome) << c.peer << " " << c.path;
    // Well under the far call's 10 seconds, so the call ended because of the answer's size and not
    // because its time ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.peer << " " << c.path;
    // The sanitizers' allocators keep what is freed for a while (and their own shadow), so the figure
    // says nothing there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(peak_memory(), before + (100U << 20U)) << c.peer << " " << c.path;
#endif
  }
}

TEST_F(PeerCalls, OpeningAPhonePageTakesOnlyATicketOfItsForm) {
  const fs::path bin = tmp.path / "bin", log = tmp.path / "opened";
  fs::create_directories(bin);
  // Each opening adds one line to the log, with a bar after every argument. A link that was split
  // in two or came with an extra argument would therefore show up in the comparison.
  put(bin / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + log.string() + "'\necho >> '" + log.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  ScopedEnv path{"PATH", (bin.string() + ":/usr/bin:/bin").c_str()};
  ScopedEnv hidden{"CORVELLA_HIDDEN", nullptr};
  auto open = [&](const char* id) {
    auto r = dispatch_call(app, "remote_open", json::object{{"id", id}}, 10s);
    return r ? to_json(*r) : "failed: " + r.error();
  };
  EXPECT_EQ(open("p1"), "failed: That computer is not paired any more");
  EXPECT_EQ(open("c7"), "failed: Forgot does not know this device any more. Pair them again.");
  EXPECT_EQ(open("c6").substr(0, 8), "failed: ");
  // The first opening creates the log, so its absence proves that none of the three failures
  // opened anything.
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(open("c1"), "null");
  EXPECT_EQ(open("c5"), "null");
  // The opener is a process of its own and may write after the command has replied, so the log is
  // polled.
  ASSERT_TRUE(eventually([&] { return split_lines(read_file(log)).size() == 2; })) << read_file(log);
  auto lines = split_lines(read_file(log));
  // The two openers can finish in either order. Sorted, the line with the ticket comes first,
  // since '0' sorts before '|'.
  std::ranges::sort(lines);
  std::string ticket;
  // Four times 16 characters make the ticket of 64. The answer for c5 has no ticket of that form,
  // so its page opens with nothing after "ticket=".
  for (int i = 0; i < 4; ++i) ticket += "0123456789abcdef";
  EXPECT_EQ(lines, (std::vector<std::string>{"http://100.64.0.2:8797/pair#ticket=" + ticket + "|",
                                              "http://100.64.0.2:8797/pair#ticket=|"}));

  // A hidden run still asks for the ticket but opens nothing.
  ScopedEnv quiet{"CORVELLA_HIDDEN", ""};
  // Counted just before the call, so that exactly one further request can be checked for.
  const auto asked = seen().size();
  EXPECT_EQ(open("c1"), "null");
  EXPECT_EQ(seen().size(), asked + 1);
  // An opening would come late, as above, so the log gets time to grow before it is found
  // unchanged.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(split_lines(read_file(log)).size(), 2U);
}

TEST(JsonReply, TheStatusWithinRangeAndCompactJson) {
  // 99 and 1000 lie just outside the three-digit statuses and go out as 200, while 404 stays as
  // given.
  const std::pair<unsigned, unsigned> cases[] = {{404, 404}, {99, 200}, {1000, 200}, {200, 200}};
  for (auto [given, sent] : cases) {
    auto answer = far::json_reply(given, json::object{{"a", json::array{1, 2}}});
    EXPECT_EQ(answer.result_int(), sent) << given;
    EXPECT_EQ(answer[boost::beast::http::field::content_type], "application/json");
    EXPECT_EQ(answer.body(), R"({"a":[1,2]})");
  }
}

TEST_F(PeerCalls, PairingWithAComputerKeepsOnlyAGoodAnswer) {
  const fs::path bin = tmp.path / "bin", ts = tmp.path / "ts";
  fs::create_directories(bin);
  fs::create_directories(ts);
  ScopedEnv path{"PATH", (bin.string() + ":/usr/bin:/bin").c_str()};
  ScopedEnv stand_in{"TAILSCALE_STAND_IN", ts.c_str()};
  const std::string status = R"({"Peer":{"k":{"HostName":"pc-b","DNSName":"pc-b.tail1.ts.net.","TailscaleIPs":["100.64.0.2"]}}})";
  put(ts / "status.json", status);
  auto pair = [&](const char* addr, const char* code) {
    auto r = run(far::pair_with_computer(remote->sync, addr, code));
    return r ? "paired: " + *r : r.error();
  };
  const std::string tailscale_first = "Tailscale is off on this device, so it cannot pair yet.";
  // The steps below clear one obstacle at a time, in the order in which pairing meets them: own
  // address, command, its exit code, its output, the computer's name, and last the other side's
  // answer.
  EXPECT_EQ(pair("pc-b", "000004"), tailscale_first);
  {
    // Having this address is what counts as Tailscale being on. It is set under its lock because
    // pairing runs on another thread.
    std::lock_guard hold(remote->sync->listen_addr_lock);
    remote->sync->listen_addr.emplace(asio::ip::make_address("100.64.0.1"), 8797);
  }
  // The command is linked into the folder only after this check.
  EXPECT_EQ(pair("pc-b", "000004").substr(0, 42), "The Tailscale command was not found on thi");
  fs::create_symlink(fs::path(CORVELLA_SOURCE_DIR) / "tests/fakes/tailscale_stand_in.sh", bin / "tailscale");
  put(ts / "exit", "1");
  put(ts / "stderr", "boom");
  EXPECT_EQ(pair("pc-b", "000004"), "Tailscale did not say which computers are yours (boom)");
  // With a good exit code but output that is no JSON, the sentence stays the same and loses the
  // bracketed error text.
  fs::remove(ts / "exit");
  put(ts / "status.json", "Tailscale is starting");
  EXPECT_EQ(pair("pc-b", "000004"), "Tailscale did not say which computers are yours");
  put(ts / "status.json", status);
  EXPECT_EQ(pair("pc-z", "000004").substr(0, 53), "That is not a computer on your Tailscale network, so ");
  EXPECT_TRUE(seen().empty()) << "nothing was sent";

  const std::pair<const char*, const char*> refused[] = {
      {"000001", "That code is wrong."}, {"000002", "That device said no"}, {"000003", "That device answered something odd"}};
  for (auto [code, text] : refused) EXPECT_EQ(pair("pc-b", code), text) << code;
  // None of the refused answers may leave a record behind.
  EXPECT_FALSE(far::far_peer_by_id(*remote->sync, "far-1"));

  EXPECT_EQ(pair("pc-b", " 000004 "), "paired: " + std::string(60, 'F'));  // as recorded
  auto sent = seen().back();
  // There is no earlier pairing yet, so no token can be shown.
  EXPECT_TRUE(sent.at("authorization").is_null());
  auto body = parsed(sent.at("body").as_string());
  // The blanks typed around the code were removed before it was sent.
  EXPECT_EQ(body.at("code"), "000004");
  const auto& computer = body.at("computer");
  EXPECT_EQ(computer.at("port"), 8797);
  EXPECT_EQ(computer.at("os"), "linux");
  std::string token(computer.at("token").as_string());
  EXPECT_EQ(token.size(), 64U);
  auto kept = peer("far-1");
  EXPECT_EQ(kept.name, std::string(60, 'F'));
  EXPECT_EQ(kept.os, "linux-of-man");
  EXPECT_EQ(kept.addr, "100.64.0.2:8797");
  EXPECT_EQ(kept.out, std::string(64, 'e'));
  // The two tokens are kept differently: the one received is stored as it came, since later calls
  // must send it, while the one given out is stored only as its SHA-256 hash, which is enough to
  // check it when it comes back.
  EXPECT_EQ(kept.inh, sha256_hex(token));
  // A new pairing starts with sync alone allowed; remote control and work stay off.
  EXPECT_EQ(kept.may, (sync::May{.remote = false, .sync = true, .work = false}));
  // Again: one record, at the end, and the call proves the old pairing by the token it gave.
  EXPECT_EQ(pair("pc-b", "000004").substr(0, 8), "paired: ");
  EXPECT_EQ(seen().back().at("authorization"), json::value("Bearer " + std::string(64, 'e')));
  // Taken only after the last pairing, which changes this list from a runtime thread.
  std::lock_guard hold(remote->sync->device_list_lock);
  const auto& peers = remote->sync->device_list.peers;
  EXPECT_EQ(std::ranges::count_if(peers, [](const sync::Peer& p) { return p.id == "far-1"; }), 1);
  EXPECT_EQ(peers.back().id, "far-1");
}

TEST(TailnetComputer, TheTypedNameOrAddressFindsOneComputerWithItsIpv4) {
  auto device = [](const char* dns, const char* host, json::array ips) {
    return json::object{{"DNSName", dns}, {"HostName", host}, {"TailscaleIPs", std::move(ips)}};
  };
  // The entries are chosen to collide or fall short: k2 and k3 share the first label "box", k4 has
  // no IPv4 address, and k5 has two unusable entries before its good one and no dot at the end of
  // its name.
  json::object peers{
      {"k1", device("studio.tail1.ts.net.", "Studio-Mac", {"100.101.102.103", "fd7a::3"})},
      {"k2", device("box.tail1.ts.net.", "Box", {"100.64.0.5"})},
      {"k3", device("box.other.ts.net.", "box-2", {"100.64.0.6"})},
      {"k4", device("six.tail1.ts.net.", "six", {"fd7a::6"})},
      {"k5", device("odd.tail1.ts.net", "odd", {"not an address", 7, "100.64.0.9"})},
  };
  const json::value status = json::object{{"Self", json::object{{"DNSName", "desk.tail1.ts.net."}}}, {"Peer", peers}};
  // The result is an IPv4 address with a port, 8797 unless one was typed. An IPv6 address finds
  // its computer but is answered with the IPv4 one. "box" fits two first labels, and the host name
  // "Box" decides for 100.64.0.5. "desk" is this computer itself, which is not among its peers, so
  // it gives nothing.
  const std::pair<const char*, const char*> cases[] = {
      {"studio", "100.101.102.103:8797"},
      {"Studio", "100.101.102.103:8797"},
      {"studio.tail1.ts.net.", "100.101.102.103:8797"},
      {"studio.tail1.ts.net", "100.101.102.103:8797"},
      {"studio-mac", "100.101.102.103:8797"},
      {"100.101.102.103:9000", "100.101.102.103:9000"},
      {"[fd7a::3]", "100.101.102.103:8797"},
      {"box", "100.64.0.5:8797"},
      {"odd", "100.64.0.9:8797"},
      {"six", ""},
      {"desk", ""},
      {"100.64.0.7", ""},
      {"", ""},
      {"a b", ""},
  };
  for (const auto& [typed, found] : cases)
    EXPECT_EQ(far::find_tailnet_computer(status, typed).value_or(""), found) << typed;
  // Two first labels "box" and neither has the host name: no computer.
  peers["k2"].as_object()["HostName"] = "b1";
  // Built anew because `status` holds its own copy of the peers from before the change. The check
  // after it passes an array where an object is expected, which must also give no computer.
  EXPECT_FALSE(far::find_tailnet_computer(json::object{{"Peer", peers}}, "box"));
  EXPECT_FALSE(far::find_tailnet_computer(json::object{{"Peer", json::array{}}}, "studio"));
}

}  // namespace
