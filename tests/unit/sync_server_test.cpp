// The sync exchange on its own, without a network: how the answering side reads a request and whom it
// answers, how the asking side reads a page of changes, and how a peer's busy chats become "sync-busy".
#include "far/sync_server.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <mutex>
#include <thread>

#include "core/application.h"
#include "far/far.h"
#include "far/sync_loop.h"
#include "sync/records.h"
#include "test_support.h"
#include "util/text.h"

using namespace corvella;
using namespace corvella::test;
using namespace std::chrono_literals;

namespace {

// Each token is a run of one letter, so the peers' hashes differ; Desk, Phone and Shut in SetUp
// are built from these.
const std::string desk_token(64, 'a'), phone_token(64, 'p'), shut_token(64, 's');

// The record keeps only the SHA-256 hex of the token, in `inh`, while ask() sends the token itself
// as the bearer.
sync::Peer paired(std::string id, std::string name, const std::string& token, bool may_sync,
                  std::string kind) {
  sync::Peer p;
  p.id = std::move(id), p.name = std::move(name), p.kind = std::move(kind), p.inh = sha256_hex(token);
  p.may.sync = may_sync;
  return p;
}

// Members are built in the order declared and destroyed in reverse: `keys` comes first because the
// store and the sync state live in its directory, and `shell` and `runtime` come before the `app`
// that is built on them.
struct SyncServer : ::testing::Test {
  KeyHome keys;
  HeadlessShell shell;
  Runtime runtime{2, 2};
  std::shared_ptr<Application> app = std::make_shared<Application>(shell, runtime, false);
  std::shared_ptr<sync::Sync> sync =
      sync::start_sync(keys.data.path, std::make_shared<Store>(keys.data.path));

  void SetUp() override {
    sync->app_handle = app;
    sync->device_list.name = "Here";
    // Each peer differs in one respect that decides its answer: Phone may sync but is a "browser",
    // Desk may sync and is a "desktop", Shut is a "desktop" without the right.
    sync->device_list.peers = {paired("p1", "Phone", phone_token, true, "browser"),
                               paired("c1", "Desk", desk_token, true, "desktop"),
                               paired("c2", "Shut", shut_token, false, "desktop")};
    sync->busy_here = {"chat7"};
    // Entries 1 and 2 come from "me", entry 3 from "c1", which is Desk's own id. That is why a
    // hello from Desk finds 2 waiting, not 3, although a changes request still returns s/3.
    for (std::uint64_t seq = 1; seq <= 3; ++seq) {
      sync::Item item;
      item.dev = seq == 3 ? "c1" : "me", item.seq = seq;
      sync->index.put("s/" + std::to_string(seq), item);
    }
    // The index's counter is set to the highest number put in above before the index is saved.
    sync->index.seq = 3;
    sync::save_index(*sync);
  }
  // "<status> <body>", with " x-size=N" on a file part.
  std::string ask(std::string_view what, const std::string& token, std::string body) {
    http::Headers headers;
    // An empty token sends no Authorization header at all, which is a different case from a header
    // with a wrong token.
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    auto task = far::sync_server(sync, std::string(what), headers, std::move(body));
    // The coroutine runs on the runtime's threads and get() blocks until it has answered, so
    // `headers` outlives it. An exception thrown inside it comes out here.
    auto answer = asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
    std::string out = std::to_string(answer.result_int()) + " " + answer.body();
    if (auto size = answer.find("x-size"); size != answer.end())
      out += " x-size=" + std::string(size->value());
    return out;
  }
  // An id that is not in the list gives 0, the same as a peer that has asked for no changes yet.
  std::uint64_t sent_of(std::string_view id) {
    for (const auto& p : sync->device_list.peers)
      if (p.id == id) return p.sent;
    return 0;
  }
};

TEST(SyncAsk, KeysTakeTheirDefaultsAndClamps) {
  struct Case {
    const char* body;
    std::uint64_t since, limit, from;
    const char* k;
  };
  // A limit outside 1 to 1000 is pulled to the nearer end (0 gives 1, 5000 gives 1000), but a
  // negative, fractional or quoted number counts as not given and takes the default, 300 for the
  // limit and 0 for the others. Even 3.0 is refused for `from`. `since` covers the full unsigned
  // 64-bit range, and a body that is no object reads like an empty one.
  const Case cases[] = {
      {"{}", 0, 300, 0, ""},
      {R"({"limit":0})", 0, 1, 0, ""},
      {R"({"limit":5000})", 0, 1000, 0, ""},
      {R"({"limit":-1,"since":-4})", 0, 300, 0, ""},
      {R"({"limit":2.5,"since":"7"})", 0, 300, 0, ""},
      {R"({"limit":"50","from":3.0})", 0, 300, 0, ""},
      {R"({"since":18446744073709551615,"limit":1000,"from":9,"k":"x/s/a","h":"ab"})",
       18446744073709551615ULL, 1000, 9, "x/s/a"},
      {R"({"k":5})", 0, 300, 0, ""},
      {"null", 0, 300, 0, ""},
      {"[1,2]", 0, 300, 0, ""},
  };
  for (const auto& c : cases) {
    auto ask = far::read_sync_ask(parsed(c.body));
    EXPECT_EQ(ask.since, c.since) << c.body;
    EXPECT_EQ(ask.limit, c.limit) << c.body;
    EXPECT_EQ(ask.from, c.from) << c.body;
    EXPECT_EQ(ask.k, c.k) << c.body;
  }
}

TEST_F(SyncServer, TheTokenThenTheRightThenTheKind) {
  const std::string not_paired = R"(401 {"error":"Not paired"})";
  const std::string shut = R"(403 {"error":"Sync with Shut is turned off on Here."})";
  struct Case {
    const char* what;
    std::string token, reply;
  };
  // The rows show which check comes first. Phone's token is known and may sync, yet its kind gets
  // the 401 of a stranger. "Hello" matches no request name, since case counts, but it only reaches
  // the 404 with Desk's token: Shut gets its 403 first and the unknown token its 401. The last row
  // names no key, so there is no file to find.
  const Case cases[] = {
      {"hello", "", not_paired},
      {"hello", phone_token, not_paired},
      {"Hello", std::string(31, 'a'), not_paired},
      {"hello", shut_token, shut},
      {"changes", shut_token, shut},
      {"file", shut_token, shut},
      {"poke", shut_token, shut},
      {"Hello", shut_token, shut},
      {"Hello", desk_token, R"(404 {"error":"No such thing"})"},
      {"file", desk_token, R"(404 {"error":"Not here"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ask(c.what, c.token, "{}"), c.reply) << c.what << " " << c.token.size();
  // The refused changes request must leave no mark of where Shut is.
  EXPECT_EQ(sent_of("c2"), 0U);
}

TEST_F(SyncServer, HelloCountsWhatWaitsAndChangesNoteWhereTheCallerIs) {
  // A body that is not JSON is read as one without `since`, so counting starts at 0.
  EXPECT_EQ(ask("hello", desk_token, "not json"),
            R"(200 {"id":")" + sync->device_list.id + R"(","name":"Here","busy":["chat7"],"waiting":2})");
  EXPECT_EQ(ask("hello", desk_token, R"({"since":1})").substr(0, 3), "200");
  EXPECT_NE(ask("hello", desk_token, R"({"since":1})").find(R"("waiting":1)"), std::string::npos);
  // A `since` past the counter of 3 gives 0 waiting; the count must not wrap below zero.
  EXPECT_NE(ask("hello", desk_token, R"({"since":99})").find(R"("waiting":0)"), std::string::npos);

  // With nothing after 7, `next` repeats the asker's own number instead of falling back to the
  // counter, 3.
  EXPECT_EQ(ask("changes", desk_token, R"({"since":7})"), R"(200 {"items":[],"next":7,"more":false})");
  EXPECT_EQ(sent_of("c1"), 7U);
  // The asker's own entries come back too.
  EXPECT_EQ(ask("changes", desk_token, R"({"since":2})"),
            R"(200 {"items":[{"k":"s/3","it":{"at":0,"dev":"c1","seq":3,"h":""}}],"next":3,"more":false})");
  // What is noted is the `since` of the request, not the `next` of the answer (3), and it may go
  // down: 7 before, 2 now.
  EXPECT_EQ(sent_of("c1"), 2U);
}

TEST_F(SyncServer, APokeWakesTheLoopOnceHoweverMany) {
  EXPECT_EQ(ask("poke", desk_token, "{}"), "200 {}");
  EXPECT_EQ(ask("poke", desk_token, "{}"), "200 {}");
  // A wait of 0 ms tells whether a wake is pending without blocking, and takes it, so the second
  // call finds nothing left of the two pokes.
  auto woken = [&] { return asio::co_spawn(runtime.io(), sync->wake.wait(0ms), asio::use_future).get(); };
  EXPECT_TRUE(woken());
  EXPECT_FALSE(woken());
}

TEST(ChangeEntries, ReadableElementsAreKeptAndTheRestSkipped) {
  struct Case {
    const char* body;
    std::string read;  // each entry as key:seq:h:data, then next and more
  };
  // An entry is dropped for a repeated field (s/b), a key that is no string, a missing `at` (s/d),
  // a quoted `seq` (s/e) or a missing `it` (s/g). Unknown fields, nulls in `src` and `v`, and
  // `data` of the wrong type do not cost the entry. In the page itself, a bad `next` or `more`
  // reads as absent or false, but a repeated `next` spoils the whole page.
  const Case cases[] = {
      {R"({"items":[{"k":"s/a","it":{"at":1,"dev":"d","seq":4,"h":"x"}},
                    {"k":"x/s/f","it":[2,"d","",5,"hh",false,null,[],3,"x/s/g"],"data":"QUJD"},
                    {"k":"s/b","it":{"at":1,"dev":"d","seq":6,"seq":7}},
                    {"k":"s/c","it":{"at":1,"dev":"d","away":true,"mt":9,"other":1}},
                    {"k":5,"it":{"at":1,"dev":"d"}},
                    {"k":"s/d","it":{"dev":"d"}},
                    {"k":"s/e","it":{"at":1,"dev":"d","seq":"8"}},
                    {"k":"s/f","it":{"at":1,"dev":"d","src":null,"v":null},"data":7},
                    {"k":"s/g"}, 3],
          "next":9,"more":true})",
       "s/a:4:x:- x/s/f:5:hh:QUJD s/c:0::- s/f:0::- next=9 more=1"},
      {R"({"items":[],"more":"true"})", "next=- more=0"},
      {R"({"items":{},"next":-1,"more":1})", "next=- more=0"},
      {R"({"next":2.5})", "next=- more=0"},
      {R"({"next":1,"next":2})", "none"},
      {"null", "none"},
      {"[]", "none"},
      {"not json", "none"},
  };
  for (const auto& c : cases) {
    auto page = sync::read_change_entries(c.body);
    std::string read;
    for (const auto& e : page.entries)
      read += e.key + ":" + std::to_string(e.item.seq) + ":" + e.item.h + ":" + e.data.value_or("-") + " ";
    read += "next=" + (page.next ? std::to_string(*page.next) : std::string("-")) +
            " more=" + (page.more ? "1" : "0");
    // For a body that does not read as an object, the text built above is ignored and "none" is
    // compared.
    EXPECT_EQ(page.object ? read : "none", c.read) << c.body;
  }
  // What an entry carries beyond its stamps, from either form; this computer's own bookkeeping does not
  // travel.
  auto page = sync::read_change_entries(
      R"({"items":[{"k":"x/s/f","it":[2,"d","",5,"hh",false,null,[],3,"x/s/g"]},
                   {"k":"s/c","it":{"at":1,"dev":"d","away":true,"mt":9,"v":{"a":1},"by":"me"}}]})");
  ASSERT_EQ(page.entries.size(), 2U);
  EXPECT_EQ(page.entries[0].item.size, 3U);
  EXPECT_EQ(page.entries[0].item.src.value_or("-"), "x/s/g");
  EXPECT_FALSE(page.entries[1].item.away);
  EXPECT_EQ(page.entries[1].item.mt, 0U);
  EXPECT_EQ(to_json(page.entries[1].item.v.value_or(nullptr)), R"({"a":1})");
  EXPECT_EQ(page.entries[1].item.by, "me");
}

TEST(ChangeEntries, TheNextNamedAtAPagesEndIsReadOnlyFromThisProgramsOwnEnd) {
  // Only a body whose very last characters are `"next":N,"more":true}` gives a number, so swapped
  // keys or an enclosing object give none. The entries need not be readable, as the first row
  // shows. The largest 64-bit number is read, and one more gives none instead of wrapping to 0.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {R"({"items":[{"k":"s/a"}],"next":42,"more":true})", 42},
      {R"({"items":[],"next":18446744073709551615,"more":true})", 18446744073709551615ULL},
      {R"({"items":[],"next":18446744073709551616,"more":true})", std::nullopt},
      {R"({"items":[],"next":42,"more":false})", std::nullopt},
      {R"({"items":[],"next":,"more":true})", std::nullopt},
      {R"({"items":[],"next":-4,"more":true})", std::nullopt},
      {R"({"items":[],"more":true,"next":42})", std::nullopt},
      {R"({"items":[{"a":1}],"x":{"b":[],"next":4,"more":true}})", std::nullopt},
      {R"(42,"more":true})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, next] : cases) EXPECT_EQ(sync::next_named_at_end(body), next) << body;
}

TEST_F(SyncServer, BusyChatsOfPeersGoOutOnlyWhenTheyChange) {
  std::vector<std::string> events;
  shell.listen([&](const HeadlessShell::Sent& s) { events.push_back(s.event + " " + to_json(s.payload)); });
  // This refers into the peers vector, so the list must not be changed while the steps run. Lab is
  // deliberately not in the list: its busy chats are reported all the same.
  const sync::Peer& desk = sync->device_list.peers[1];
  sync::Peer lab = paired("c3", "Lab", "", true, "desktop");
  struct Step {
    const sync::Peer* peer;
    const char* busy;   // nullptr: the hello failed
    const char* event;  // nullptr: none
  };
  // Each step builds on the ones before. Elements that are no strings are skipped, and the same
  // chats in another order are no change. When Lab names "b" too, the chat goes to Lab although
  // Desk still has it. A failed hello clears the peer's chats as an empty list would, and a second
  // failure changes nothing.
  const Step steps[] = {
      {&desk, R"(["a","b",3,null])", R"(sync-busy {"a":"Desk","b":"Desk"})"},
      {&desk, R"(["b","a"])", nullptr},
      {&lab, R"(["b"])", R"(sync-busy {"a":"Desk","b":"Lab"})"},
      {&desk, "[]", R"(sync-busy {"b":"Lab"})"},
      {&desk, "[]", nullptr},
      {&lab, nullptr, "sync-busy {}"},
      {&lab, nullptr, nullptr},
  };
  for (const auto& s : steps) {
    events.clear();
    std::optional<json::value> busy;
    if (s.busy) busy = parsed(s.busy);
    far::set_peer_busy(*sync, *s.peer, busy ? &*busy : nullptr);
    EXPECT_EQ(events, s.event ? std::vector<std::string>{s.event} : std::vector<std::string>{})
        << s.peer->name << " " << (s.busy ? s.busy : "failed");
  }
}

TEST_F(SyncServer, NoPassRunsWhileTheServerIsDownAndAWakeStartsOneWhileItListens) {
  // The loop reports from the runtime's threads while the test reads, so both sides hold this lock
  // and seen() hands out a copy.
  std::mutex lock;
  std::vector<std::string> events;
  shell.listen([&](const HeadlessShell::Sent& s) {
    std::lock_guard hold(lock);
    if (s.event == "sync") events.push_back(to_json(s.payload));
  });
  auto seen = [&] {
    std::lock_guard hold(lock);
    return events;
  };
  far::sync_loop(sync);
  sync->wake.notify();
  // That nothing happens cannot be waited for, so the loop gets a fixed time in which it could
  // wrongly start a pass.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(seen().empty());
  // The scan is asked for in full once, by the first pass.
  EXPECT_TRUE(sync->scan_now);
  // Set before the notify, so that the loop woken by it already finds the server listening.
  sync->serving = true;
  sync->wake.notify();
  const std::vector<std::string> pass{R"({"running":true})", R"({"running":false})"};
  // The whole list is compared, so a second pass or a missing end would fail, not just a missing
  // start.
  EXPECT_TRUE(eventually([&] { return seen() == pass; })) << seen().size();
  EXPECT_FALSE(sync->scan_now);
  EXPECT_FALSE(sync->running);
}

}  // namespace
