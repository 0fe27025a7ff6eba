// The Devices page's one answer about syncing, read from a started sync state on a real data folder.
#include <gtest/gtest.h>

#include <chrono>

#include "core/application.h"
#include "core/runtime.h"
#include "core/shell.h"
#include "page_calls.h"
#include "store/store.h"
#include "sync/state.h"
#include "sync/sync.h"
#include "test_support.h"

namespace corvella {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// Fills a started sync state with hand-made records and compares the whole text of the
// "sync_state" answer, so a moved field fails as surely as a wrong value. The fields are built in
// the order they stand: the key home and COMPUTERNAME must be set before start_sync runs, and the
// state must exist before the constructor puts it in the registry, where the call finds it. A test
// changes the records first, letting go of each lock, and then asks through the handle.
struct State : ::testing::Test {
  test::KeyHome keys;
  fs::path data = keys.data.path;
  ScopedEnv name{"COMPUTERNAME", "Desk"};
  std::shared_ptr<sync::Sync> s = sync::start_sync(data, std::make_shared<Store>(data));
  Runtime runtime{1, 1};
  HeadlessShell shell;
  AppHandle handle = std::make_shared<Application>(shell, runtime, false);
  State() { handle->registry.put(s); }

  // A failed call gives its error as text, which can't equal the expected JSON, so the mismatch
  // shows the reason.
  std::string asked() {
    auto r = test::dispatch_call(handle, "sync_state", json::object(), std::chrono::seconds(10));
    return r ? json::serialize(*r) : "failed: " + r.error();
  }
  // Takes the number and device as given, so a test decides which entries lie above a peer's mark
  // and who made them.
  static sync::Item item(std::uint64_t seq, std::string dev, std::uint64_t size = 0, bool gone = false,
                         bool away = false, std::optional<json::value> v = std::nullopt) {
    sync::Item it;
    it.seq = seq;
    it.dev = std::move(dev);
    it.size = size;
    it.gone = gone;
    it.away = away;
    it.v = std::move(v);
    return it;
  }
};

TEST_F(State, AFreshComputerHasNothingButItself) {
  // The id is made at start-up, so it is read back and joined into the expected text.
  std::string id = s->device_list.id;
  EXPECT_EQ(asked(), R"({"me":{"id":")" + id +
                         R"(","name":"Desk","addr":null,"net":false,"os":"linux"},"running":false,"peers":[],)"
                         R"("brain":true,"folders":[],"kept":[],"busy":{},"total":{"files":0,"bytes":0}})");
}

TEST_F(State, EveryPartComesInItsOrderFromTheRecords) {
  json::value message = test::parsed(R"({"id":"m1","role":"user","text":"héllo"})");
  // The total counts serialized bytes, and the é takes two of them in UTF-8, so the length is
  // taken from the text and not counted by hand.
  std::size_t message_bytes = json::serialize(message).size();
  {
    std::lock_guard hold(s->index_lock);
    s->index.seq = 10;
    s->index.items = {
        {"f/a", item(1, "pc2", 0, false, false, test::parsed(R"({"name":"Site","git":"https://github.com/me/site"})"))},
        {"f/b", item(2, "pc2", 0, false, false, test::parsed(R"([1,2])"))},  // a value that is no object
        {"f/c", item(3, "pc2", 0, true)},                                    // a folder no longer synced
        {"f/d", item(4, "me", 0, false, false, test::parsed(R"({"name":"Tool","git":"git@example.org:t"})"))},
        {"m/c1/m1", item(5, "me", 0, false, false, message)},
        {"m/c1/m2", item(6, "me", 0, true, false, message)},                 // a deleted message
        {"x/f:a/index.html", item(7, "pc2", 100)},
        {"x/f:a/big.bin", item(8, "pc2", 5000, false, true)},               // announced, not fetched yet
        {"x/f:ab/other", item(9, "me", 7)},                                   // another folder's file
        {"x/s/rules.md", item(10, "me", 3, true)},
    };
    // The items were assigned as a whole, past put and record_change, so the renumbering comes
    // before the write and before any count by number.
    s->index.renumber();
    sync::write_index(*s);
  }
  {
    std::lock_guard hold(s->device_list_lock);
    s->device_list.name = "Desk";
    s->device_list.brain = false;
    sync::Peer pc2{.id = "pc2", .name = "pc-2", .kind = "computer", .os = "linux"};
    pc2.may = {.remote = true, .sync = true, .work = false};
    pc2.addr = "pc-2:8797";
    pc2.sent = 6;  // it took this index up to 6: 7 to 10 wait, and 7 and 8 came from it
    pc2.last = 1700000000000;
    pc2.err = "Off on that computer";
    pc2.get = 4;
    // A "browser" peer is left out of the answer's peers. The match is exact: "Browser" with a
    // capital, on the next peer, is listed as a computer.
    sync::Peer phone{.id = "ph", .name = "Phone", .kind = "browser"};
    sync::Peer odd{.id = "od", .name = "Odd", .kind = "Browser", .os = "mac"};
    s->device_list.peers = {pc2, phone, odd};
    // Only folder a has a place here, so b and d answer with an empty path and "on" false.
    s->device_list.places["a"] = sync::Place{"/home/me/site", true, false};
    s->device_list.kept = json::array{test::parsed(R"({"at":5,"file":"notes.md","who":"pc-2"})")};
  }
  {
    // An IPv6 address needs brackets before its port, which the expected "addr" shows.
    std::lock_guard hold(s->listen_addr_lock);
    s->listen_addr = asio::ip::tcp::endpoint(asio::ip::make_address("fd7a:115c::1"), 8797);
  }
  {
    std::lock_guard hold(s->busy_elsewhere_lock);
    s->busy_elsewhere["c7"] = sync::BusyElsewhere{"pc2", "pc-2"};
  }
  s->busy_here.insert("c1");  // answered here: not the page's business
  s->serving = true;

  std::string id = s->device_list.id;
  // For pc2 "send" is 2, numbers 9 and 10; od took nothing, so all 10 wait, deleted ones included.
  // Folder a's size is 100: big.bin is not fetched and "x/f:ab/" is another folder. The total has
  // two files, 100 + 7 = 107 bytes, plus the one message not deleted.
  EXPECT_EQ(asked(),
            R"({"me":{"id":")" + id + R"(","name":"Desk","addr":"[fd7a:115c::1]:8797","net":true,"os":"linux"},)"
            R"("running":false,"peers":[)"
            R"({"id":"pc2","name":"pc-2","os":"linux","may":{"remote":true,"sync":true,"work":false},)"
            R"("addr":"pc-2:8797","last":1700000000000,"ok":false,"err":"Off on that computer","get":4,"send":2},)"
            R"({"id":"od","name":"Odd","os":"mac","may":{"remote":false,"sync":true,"work":false},"addr":"",)"
            R"("last":0,"ok":false,"err":"","get":0,"send":10}],"brain":false,"folders":[)"
            R"({"fid":"a","name":"Site","git":"https://github.com/me/site","github":true,"path":"/home/me/site",)"
            R"("on":true,"full":false,"size":100},)"
            R"({"fid":"b","name":null,"git":null,"github":false,"path":"","on":false,"full":false,"size":0},)"
            R"({"fid":"d","name":"Tool","git":"git@example.org:t","github":false,"path":"","on":false,"full":false,)"
            R"("size":0}],"kept":[{"at":5,"file":"notes.md","who":"pc-2"}],"busy":{"c7":"pc-2"},)"
            R"("total":{"files":2,"bytes":)" +
                std::to_string(107 + message_bytes) + "}}");
}

}  // namespace
}  // namespace corvella
