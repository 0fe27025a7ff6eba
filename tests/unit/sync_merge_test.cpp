// Taking in another computer's changes: newer wins, settings that stay here, the settings section, the
// chat list rebuilt in place and the "synced" event.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/application.h"
#include "core/runtime.h"
#include "core/shell.h"
#include "sync/chat_list.h"
#include "sync/index_store.h"
#include "sync/records.h"
#include "sync/sync.h"
#include "test_support.h"
#include "util/time.h"

namespace corvella {
namespace {

namespace fs = std::filesystem;
using test::parsed;
using test::put;
using test::read_file;

json::value message(std::string id, std::string text) {
  return json::object{{"id", std::move(id)}, {"role", "user"}, {"text", std::move(text)}};
}
json::value chat(std::string id, json::array messages) {
  return json::object{{"id", id},
                      {"title", "Chat " + id},
                      {"panes", json::array{json::object{{"id", "p-" + id}, {"pick", json::object{{"kind", "claude"}}},
                                                         {"messages", std::move(messages)}}}}};
}
// A chat's head as it travels: the pane without its messages.
json::value head(std::string id, const std::string& title = "") {
  auto c = chat(std::move(id), {});
  c.as_object()["panes"].as_array()[0].as_object().erase("messages");
  if (!title.empty()) c.as_object()["title"] = title;
  return c;
}

sync::ChangeEntry entry(std::string key, std::optional<json::value> v, std::int64_t at, std::string dev = "other") {
  sync::ChangeEntry e;
  e.key = std::move(key);
  e.item.at = at;
  e.item.dev = std::move(dev);
  e.item.dn = "Laptop";
  e.item.seq = 77;  // the sender's number, never kept
  if (v) {
    e.item.h = sync::short_hash_text(*v);
    e.item.v = std::move(v);
  } else {
    e.item.gone = true;
  }
  return e;
}
sync::ChangeEntry message_entry(const std::string& chat_id, const std::string& id, std::string text,
                                std::int64_t made, std::string after = "", std::int64_t at = 2000) {
  auto e = entry("m/" + chat_id + "/" + id, message(id, std::move(text)), at);
  e.item.made = made;
  e.item.by = "other";
  if (!after.empty()) e.item.after = std::move(after);
  return e;
}

struct Merge : ::testing::Test {
  test::KeyHome keys;
  fs::path data = keys.data.path;
  Runtime runtime{1, 1};
  HeadlessShell shell;
  AppHandle app = std::make_shared<Application>(shell, runtime, true);
  std::shared_ptr<sync::Sync> s = start();

  std::shared_ptr<sync::Sync> start() {
    auto made = sync::start_sync(data, std::make_shared<Store>(data));
    std::lock_guard hold(made->app_handle_lock);
    made->app_handle = app;
    return made;
  }
  sync::Peer laptop{.id = "laptop-id", .name = "Laptop"};
  // Taken in, and its news to the page told (which comes on a thread of its own).
  sync::Merged merge(std::vector<sync::ChangeEntry> batch) {
    auto merged = sync::merge_incoming(*s, std::move(batch), laptop);
    if (merged.told.valid()) merged.told.wait();
    return merged;
  }
  const sync::Item* item(const std::string& key) {
    auto it = s->index.items.find(key);
    return it == s->index.items.end() ? nullptr : &it->second;
  }
  json::value stored(std::string_view name) { return parsed(read_file(data / (std::string(name) + ".json"))); }
  // The ids of the stored chat list, in order.
  std::vector<std::string> chat_ids() {
    std::vector<std::string> out;
    json::value list = stored("chats");
    for (const auto& c : list.as_array()) out.emplace_back(c.at("id").as_string());
    return out;
  }
  std::vector<json::value> synced() {
    std::vector<json::value> out;
    for (const auto& e : shell.sent())
      if (e.event == "synced") out.push_back(e.payload);
    return out;
  }
  // A batch's save may still be writing when the batch was taken in: what is on disk once it is done.
  void settle() {
    std::lock_guard hold(s->index_lock);
    sync::settle_index(*s);
  }
  sync::Index on_disk() {
    settle();
    auto index = sync::read_stored_index(data);
    return index ? std::move(*index) : sync::Index{};
  }
};

TEST_F(Merge, SettingsTakeTheNewerAndNeverTheOnesThatStayHere) {
  put(data / "settings.json", R"({"theme":"dark","font":12,"remote":{"on":true}})");
  std::vector<sync::ChangeEntry> first{entry("s/font", json::value(14), 1000)};
  ASSERT_EQ(merge(std::move(first)).taken, 1u);
  ASSERT_NE(item("s/font"), nullptr);
  EXPECT_EQ(item("s/font")->dev, "other");
  EXPECT_EQ(item("s/font")->seq, s->index.seq);
  EXPECT_NE(item("s/font")->seq, 77u);

  std::vector<sync::ChangeEntry> batch{
      entry("s/remote", json::value(false), 9000),   // stays here
      entry("s/sync", json::value(false), 9000),     // stays here
      entry("s/folders", json::value(1), 9000),      // stays here
      entry("s/trio", json::value(1), 9000),         // stays here
      entry("s/apiKey", json::value("sk"), 9000),    // a secret's name
      entry("s/", json::value(1), 9000),             // no name
      entry("s/font", json::value(10), 999),         // older than ours
      entry("s/font", json::value(11), 1000, "a"),   // same time, a smaller id
      entry("s/font", json::value(12), 1000, "other"),  // same time, the same id
      entry("s/lang", json::value("en"), 3000),
      entry("s/lang", json::value("fr"), 2000),  // older than the one before it in the batch
      entry("s/zoom", json::value(1), 1000, "a"),
      entry("s/zoom", json::value(2), 1000, "b"),  // same time, a larger id: the later one wins
      entry("s/none", std::nullopt, 5000),        // no value: the index only
  };
  EXPECT_EQ(merge(std::move(batch)).taken, 3u);
  for (const char* key : {"s/remote", "s/sync", "s/folders", "s/trio", "s/apiKey", "s/"})
    EXPECT_EQ(item(key), nullptr) << key;
  EXPECT_EQ(item("s/lang")->at, 3000);
  EXPECT_EQ(*item("s/zoom")->v, json::value(2));
  EXPECT_TRUE(item("s/none")->gone);
  // Known keys keep their place, new ones follow in the order they came.
  EXPECT_EQ(json::serialize(stored("settings")),
            R"({"theme":"dark","font":14,"remote":{"on":true},"lang":"en","zoom":2})");
  EXPECT_EQ(on_disk().items.size(), s->index.items.size());
  EXPECT_TRUE(synced().empty());
}

TEST_F(Merge, ASettingsSectionThatCannotBeReadIsLeftAloneAndItsSettingsNotTaken) {
  fs::create_directory(data / "settings.json");
  std::vector<sync::ChangeEntry> batch{entry("s/font", json::value(14), 1000), entry("s/none", std::nullopt, 1000),
                                       entry("f/abc", json::object{{"name", "Work"}}, 1000)};
  EXPECT_EQ(merge(std::move(batch)).taken, 2u);
  EXPECT_EQ(item("s/font"), nullptr);
  EXPECT_NE(item("s/none"), nullptr);
  EXPECT_NE(item("f/abc"), nullptr);
  EXPECT_TRUE(fs::is_directory(data / "settings.json"));

  // Once it reads, the same setting comes in.
  fs::remove(data / "settings.json");
  std::vector<sync::ChangeEntry> again{entry("s/font", json::value(14), 1000)};
  EXPECT_EQ(merge(std::move(again)).taken, 1u);
  EXPECT_EQ(stored("settings"), (json::object{{"font", 14}}));
}

TEST_F(Merge, KeysOfNoKindAreLeftOutAndChatEntriesAlwaysCount) {
  std::vector<sync::ChangeEntry> batch{entry("", json::value(1), 1000),     entry("c", json::value(1), 1000),
                                       entry("q/x", json::value(1), 1000),  entry("c/", head("x"), 1000),
                                       entry("m/a", message("a", "x"), 1000), entry("m/a/", message("a", "x"), 1000),
                                       entry("c/a/b", head("a"), 1000)};
  EXPECT_EQ(merge(std::move(batch)).taken, 4u);  // the "c/" and "m/" entries, taken or not
  EXPECT_TRUE(s->index.items.empty());
  EXPECT_FALSE(fs::exists(data / "chats.json"));
  EXPECT_TRUE(synced().empty());
  EXPECT_FALSE(sync::read_stored_index(data));  // nothing changed, nothing written
}

// A chat another computer deleted, as one that sends only the chat's own mark does: its last text is
// kept in "Removed by sync" before it leaves the list, and its messages' words leave the index. Where it
// cannot be kept, it stays in the list and the Devices page is told why.
TEST_F(Merge, AChatDeletedElsewhereIsKeptInRemovedBySync) {
  const fs::path removed = data / "Removed by sync" / local_time_text("%Y-%m-%d", std::time(nullptr)) / "chats";
  json::array list{chat("a", {message("a1", "words of a")}), chat("b", {message("b1", "words of b")}),
                   chat("c", {message("c1", "words of c")})};
  ASSERT_TRUE(sync::build_chat_list(*s, list));
  const json::value last_a = stored("chats").at(0);
  std::vector<sync::ChangeEntry> gone{entry("c/a", std::nullopt, now_ms() + 60'000)};
  merge(std::move(gone));
  EXPECT_EQ(chat_ids(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(parsed(read_file(removed / "a.json")), last_a);
  for (const auto& [key, it] : s->index.items) EXPECT_FALSE(key.starts_with("m/a/") && it.v) << key;
  settle();
  for (const auto& e : fs::directory_iterator(data / "sync"))
    if (e.is_regular_file()) {
      EXPECT_EQ(read_file(e.path()).find("words of a"), std::string::npos) << e.path();
    }
  ASSERT_EQ(synced().size(), 1u);
  EXPECT_EQ(synced()[0].at("gone"), json::array{"a"});

  // The same chat deleted again after it came back: a second copy beside the first.
  ASSERT_TRUE(sync::build_chat_list(*s, list));
  std::vector<sync::ChangeEntry> again{entry("c/a", std::nullopt, now_ms() + 120'000)};
  merge(std::move(again));
  EXPECT_EQ(parsed(read_file(removed / "a 2.json")), last_a);

  fs::remove_all(removed);
  put(removed, "in the way");
  std::vector<sync::ChangeEntry> blocked{entry("c/b", std::nullopt, now_ms() + 60'000)};
  merge(std::move(blocked));
  EXPECT_EQ(chat_ids(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(item("m/b/b1")->v->at("text"), "words of b");
  EXPECT_EQ(synced().size(), 2u);  // the page keeps it
  json::array kept;
  {
    std::lock_guard hold(s->device_list_lock);
    kept = s->device_list.kept;
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].at("file"), "Chat b");
  EXPECT_TRUE(kept[0].at("removed").is_string());
}

TEST_F(Merge, ChatsAreRebuiltInPlaceNewOnesFirstDeletedOnesTakenOut) {
  ASSERT_TRUE(sync::build_chat_list(*s, json::array{chat("here", {message("h1", "mine")}), chat("b", {})}));

  // Two new chats; the last taken goes first. One message of an existing chat from the other side.
  std::vector<sync::ChangeEntry> batch{entry("c/n1", head("n1"), 2000), message_entry("n1", "x1", "one", 10),
                                       entry("c/n2", head("n2"), 2000), message_entry("n1", "x2", "two", 11, "x1"),
                                       message_entry("here", "h2", "theirs", 5, "h1")};
  EXPECT_EQ(merge(std::move(batch)).taken, 5u);
  json::value stored_list = stored("chats");
  const auto& list = stored_list.as_array();
  EXPECT_EQ(chat_ids(), (std::vector<std::string>{"n2", "n1", "here", "b"}));
  EXPECT_EQ(list[1].at("panes").at(0).at("messages").as_array().size(), 2u);
  EXPECT_EQ(list[2].at("panes").at(0).at("messages").as_array().back().at("text"), "theirs");
  auto events = synced();
  ASSERT_EQ(events.size(), 1u);
  std::vector<std::string> sent;
  for (const auto& c : events[0].at("chats").as_array()) sent.emplace_back(c.at("id").as_string());
  EXPECT_EQ(sent, (std::vector<std::string>{"n1", "n2", "here"}));  // in the order first taken
  EXPECT_TRUE(events[0].at("gone").as_array().empty());
  EXPECT_EQ(events[0].at("chats").as_array()[0], list[1]);
  EXPECT_EQ(on_disk().seq, s->index.seq);

  // A deletion of a chat that is there, and one of a chat never known here.
  std::vector<sync::ChangeEntry> gone{entry("c/b", std::nullopt, now_ms() + 60'000), entry("c/never", std::nullopt, 1)};
  EXPECT_EQ(merge(std::move(gone)).taken, 2u);
  EXPECT_EQ(chat_ids(), (std::vector<std::string>{"n2", "n1", "here"}));
  events = synced();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], (json::object{{"chats", json::array()}, {"gone", json::array{"b"}}}));
  EXPECT_TRUE(item("c/never")->gone);

  // Everything older than ours: neither section written, nothing sent, the store left alone.
  fs::remove(data / "chats.json");
  settle();
  std::string store_before = test::stored_index_bytes(data);
  std::vector<sync::ChangeEntry> older{entry("c/n1", head("n1", "Old"), 1999), entry("c/b", head("b"), 1)};
  EXPECT_EQ(merge(std::move(older)).taken, 2u);
  EXPECT_FALSE(fs::exists(data / "chats.json"));
  EXPECT_EQ(synced().size(), 2u);
  EXPECT_EQ(test::stored_index_bytes(data), store_before);
}

// Batches taken in one right after the other: the page hears of them in the order taken, each chat's
// last news last, though the news of the first is still on its way when the next is taken in (held
// here at the door to the page, where the two tellers meet).
TEST_F(Merge, ThePageHearsOfBatchesInTheOrderTaken) {
  for (int round = 0; round < 16; ++round) {
    const std::string id = "n" + std::to_string(round);
    sync::Merged second;
    {
      std::lock_guard door(s->app_handle_lock);
      (void)sync::merge_incoming(*s, {entry("c/" + id, head(id, "First"), 2000)}, laptop);
      second = sync::merge_incoming(*s, {entry("c/" + id, head(id, "Second"), 3000)}, laptop);
    }
    ASSERT_TRUE(second.told.valid());
    second.told.wait();
    auto events = synced();
    ASSERT_EQ(events.size(), 2u * (round + 1));
    EXPECT_EQ(events[events.size() - 2].at("chats").at(0).at("title"), "First") << round;
    EXPECT_EQ(events.back().at("chats").at(0).at("title"), "Second") << round;
  }
}

// The list is written while the next batch is taken in, and the store takes a batch's entries only once
// the list that holds them is on disk: a crash in between never leaves the store ahead of the list, whose
// older copy of a chat the next start would take for a change made here. The list's write is held at the
// store's door meanwhile.
TEST_F(Merge, TheStoreTakesABatchOnlyOnceTheListHoldsIt) {
  ASSERT_EQ(merge({entry("c/a", head("a", "First"), 2000)}).taken, 1u);
  settle();
  std::promise<void> holding, let_go;
  std::thread door([&] {
    std::lock_guard hold(s->store->lock);
    holding.set_value();
    // Let go in the end also when this test is wrong and the merge waits for the door itself.
    (void)let_go.get_future().wait_for(std::chrono::seconds(5));
  });
  holding.get_future().wait();
  auto second = sync::merge_incoming(*s, {entry("c/b", head("b", "Second"), 3000)}, laptop);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto meanwhile = sync::read_stored_index(data);
  let_go.set_value();
  door.join();
  ASSERT_TRUE(meanwhile) << meanwhile.error();
  EXPECT_FALSE(meanwhile->items.contains("c/b")) << "the store took the batch before the list held it";
  ASSERT_TRUE(second.told.valid());
  second.told.wait();
  EXPECT_EQ(chat_ids(), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(on_disk().items.contains("c/b"));
  ASSERT_EQ(synced().size(), 2u);
}

// A chat entry given more than once in a batch: the newest wins, whichever order they came in, and
// one older than ours is not taken.
TEST_F(Merge, AChatEntryGivenTwiceInABatchTakesTheNewest) {
  ASSERT_TRUE(sync::build_chat_list(*s, json::array{chat("a", {message("a1", "mine")})}));
  const std::int64_t ours = item("m/a/a1")->at;
  std::vector<sync::ChangeEntry> batch{
      entry("c/n", head("n", "Old title"), 2000),    entry("c/n", head("n", "New title"), 3000),
      message_entry("n", "x", "newer", 1, "", 5000), message_entry("n", "x", "older", 1, "", 4000),
      message_entry("a", "a1", "stale", 1, "", ours - 1),
  };
  EXPECT_EQ(merge(std::move(batch)).taken, 5u);
  EXPECT_EQ(item("c/n")->v->at("title"), "New title");
  EXPECT_EQ(item("m/n/x")->v->at("text"), "newer");
  EXPECT_EQ(item("m/a/a1")->v->at("text"), "mine");
  json::value list = stored("chats");
  EXPECT_EQ(list.at(0).at("title"), "New title");
  EXPECT_EQ(list.at(0).at("panes").at(0).at("messages").at(0).at("text"), "newer");
  // Each winner once in the number map, under its own number.
  std::size_t numbered = 0;
  for (const auto& [seq, at] : s->index.by_seq) numbered += at->first == "c/n" || at->first == "m/n/x";
  EXPECT_EQ(numbered, 2u);
  ASSERT_EQ(synced().size(), 1u);
  EXPECT_EQ(synced()[0].at("chats").as_array().size(), 1u);  // the chat that changed
}

TEST_F(Merge, AChatListThatDoesNotReadIsRebuiltFromTheIndex) {
  ASSERT_TRUE(sync::build_chat_list(*s, json::array{chat("here", {message("h1", "mine")})}));
  put(data / "chats.json", "[{\"id\":");
  std::vector<sync::ChangeEntry> batch{entry("c/n1", head("n1"), 2000), message_entry("n1", "x1", "one", 10)};
  EXPECT_EQ(merge(std::move(batch)).taken, 2u);
  EXPECT_EQ(chat_ids(), (std::vector<std::string>{"n1", "here"}));
  bool kept_aside = false;
  for (const auto& f : fs::directory_iterator(data))
    kept_aside = kept_aside || f.path().filename().string().starts_with("chats damaged");
  EXPECT_TRUE(kept_aside);
  ASSERT_EQ(synced().size(), 1u);
}

// A chat in the list that no save has recorded yet (the list was there before sync ran) meets a chat of
// the same id from elsewhere as a recorded one does: the newer title, and the messages of both.
TEST_F(Merge, AChatTheIndexHasNotSeenKeepsItsMessages) {
  json::value mine = chat("a", {message("m1", "my own words"), json::object{{"role", "user"}, {"text", "no id"}}});
  mine.as_object()["title"] = "Mine";
  put(data / "chats.json", json::serialize(json::array{mine, chat("b", {message("b1", "other chat")})}));
  std::vector<sync::ChangeEntry> batch{entry("c/a", head("a", "Theirs"), now_ms() + 60'000),
                                       message_entry("a", "o1", "theirs", 10)};
  merge(std::move(batch));
  json::value list = stored("chats");
  ASSERT_EQ(chat_ids(), (std::vector<std::string>{"a", "b"}));
  const json::value& a = list.at(0);
  EXPECT_EQ(a.at("title"), "Theirs");
  std::vector<std::string> texts;
  for (const auto& m : a.at("panes").at(0).at("messages").as_array()) texts.emplace_back(m.at("text").as_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"theirs", "my own words", "no id"}));
  ASSERT_TRUE(item("m/a/m1"));
  EXPECT_EQ(item("m/a/m1")->dev, sync::this_device(*s).first);  // goes out to the peers as ours
  EXPECT_FALSE(item("c/b"));  // a chat nothing came for waits for the load
  EXPECT_EQ(on_disk().seq, s->index.seq);
}

TEST_F(Merge, ConcurrentAppendsAreBothKeptAndTheNewerEditWins) {
  ASSERT_TRUE(sync::build_chat_list(*s, json::array{chat("a", {message("m1", "start")})}));
  auto mine = s->index.items.at("m/a/m1");
  // The other computer appended after the same message, and edited m1 a moment later than we did.
  std::vector<sync::ChangeEntry> batch{message_entry("a", "o2", "theirs", mine.made + 10'000'000'000, "m1"),
                                       message_entry("a", "m1", "edited there", mine.made, "", mine.at + 1)};
  ASSERT_TRUE(sync::build_chat_list(
      *s, json::array{chat("a", {message("m1", "start"), message("h2", "ours")})}));  // made before theirs
  merge(std::move(batch));
  json::value list = stored("chats");
  const auto& msgs = list.at(0).at("panes").at(0).at("messages").as_array();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].at("text"), "edited there");
  EXPECT_EQ(msgs[1].at("id"), "h2");
  EXPECT_EQ(msgs[2].at("id"), "o2");
}

// Whether a schedule from the sender takes the schedule's name is read from the device list, by the
// sender's id, when the page is taken in.
TEST_F(Merge, TheScheduleGoesInPlaceOnlyFromAComputerThatMayWorkHere) {
  struct Case {
    std::string listed_id;  // empty: the sender is not in the list
    bool work, in_place;
  };
  int n = 0;
  for (const auto& c : std::vector<Case>{{"", false, false},
                                         {"laptop-id", false, false},
                                         {"another-id", true, false},
                                         {"laptop-id", true, true}}) {
    {
      std::lock_guard hold(s->device_list_lock);
      s->device_list.peers.clear();
      if (!c.listed_id.empty())
        s->device_list.peers.push_back(sync::Peer{.id = c.listed_id, .name = "Laptop", .may = {.work = c.work}});
    }
    const std::string text = "[" + std::to_string(++n) + "]";
    auto e = entry("x/s/schedule.json", std::nullopt, 5000 + n);
    e.item.gone = false;
    e.item.h = sync::short_hash(text);
    e.item.hist = {e.item.h};
    e.item.size = text.size();
    std::vector<sync::ChangeEntry> batch{std::move(e)};
    auto merged = merge(std::move(batch));
    ASSERT_EQ(merged.fetch.size(), 1u) << c.listed_id << " " << c.work;
    EXPECT_EQ(merged.fetch[0].first == "x/s/schedule.json", c.in_place) << c.listed_id << " " << c.work;
  }
}

}  // namespace
}  // namespace corvella
