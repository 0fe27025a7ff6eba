// The change index's store: an older version's index.json taken over with its numbers, saves that write
// only what changed, and entries shown to a peer only once the store holds them.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "store/store.h"
#include "sync/index_store.h"
#include "sync/records.h"
#include "sync/sync.h"
#include "test_support.h"

namespace corvella {
namespace {

namespace fs = std::filesystem;
using test::parsed;
using test::put;
using test::read_file;

struct IndexStore : ::testing::Test {
  test::KeyHome keys;
  fs::path data = keys.data.path;
  test::ScopedEnv name{"COMPUTERNAME", "Desk"};

  std::shared_ptr<sync::Sync> start() { return sync::start_sync(data, std::make_shared<Store>(data)); }
  std::vector<fs::path> named(std::string_view part) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(data / "sync"))
      if (e.path().filename().string().find(part) != std::string::npos) out.push_back(e.path());
    return out;
  }
  static sync::Item entry(std::int64_t at, std::string dev, std::uint64_t seq, std::string h) {
    sync::Item it;
    it.at = at;
    it.dev = std::move(dev);
    it.seq = seq;
    it.h = std::move(h);
    return it;
  }
  static std::string page(sync::Sync& s, std::uint64_t since, std::uint64_t limit) {
    return json::serialize(sync::serve_changes(s, since, limit));
  }
};

TEST_F(IndexStore, AnOldIndexIsTakenOverWithItsNumbersAndMovedAside) {
  start();  // a device list, as a computer that synced before has
  sync::Index old;
  old.seq = 50;  // above every entry's number, as a lost entry leaves it
  old.items["c/a"] = entry(1, "d1", 3, "h1");
  old.items["c/a"].dn = "One";
  old.items["c/a"].v = parsed(R"({"id":"a"})");
  old.items["m/a/1"] = entry(2, "d1", 7, "h2");
  old.items["m/a/1"].v = parsed(R"({"id":"1","text":"hi"})");
  old.items["s/theme"] = entry(3, "d2", 12, "h3");
  old.items["s/theme"].v = json::value("dark");
  old.items["x/s/.env"] = entry(4, "d1", 20, "h4");  // never travels, yet its number is passed
  old.items["x/s/rules.md"] = entry(5, "d2", 40, "h5");
  old.items["x/s/rules.md"].size = 5;
  old.items["x/s/rules.md"].away = true;
  old.items["x/s/rules.md"].mt = 9;
  const fs::path file = data / "sync" / "index.json";
  put(file, sync::index_text(old));
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  // What a peer reads, page by page, from the cursors it may hold.
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> pages{
      {0, 2,
       R"({"items":[{"k":"c/a","it":{"at":1,"dev":"d1","dn":"One","seq":3,"h":"h1","v":{"id":"a"}}},)"
       R"({"k":"m/a/1","it":{"at":2,"dev":"d1","seq":7,"h":"h2","v":{"id":"1","text":"hi"}}}],"next":7,"more":true})"},
      {7, 2, R"({"items":[{"k":"s/theme","it":{"at":3,"dev":"d2","seq":12,"h":"h3","v":"dark"}}],"next":20,"more":true})"},
      {20, 2, R"({"items":[{"k":"x/s/rules.md","it":{"at":5,"dev":"d2","seq":40,"h":"h5","size":5}}],"next":40,"more":false})"},
      {40, 2, R"({"items":[],"next":50,"more":false})"},
      {99, 2, R"({"items":[],"next":99,"more":false})"},
  };
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);  // the take-over, then a start from the store alone
    auto s = start();
    EXPECT_EQ(s->index, old);
    for (const auto& [since, limit, want] : pages) EXPECT_EQ(page(*s, since, limit), want) << since;
    EXPECT_FALSE(fs::exists(file));
    auto moved = named("index taken into the store");
    ASSERT_EQ(moved.size(), 1u);
    struct stat after {};
    ASSERT_EQ(::stat(moved[0].c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, moved
    EXPECT_EQ(sync::read_stored_index(data), old);
  }

  // The next number given out is above the old index's.
  auto s = start();
  std::lock_guard hold(s->index_lock);
  sync::record_change(*s, "s/font", sync::Item{});
  EXPECT_EQ(s->index.items.at("s/font").seq, 51u);
}

TEST_F(IndexStore, ASaveWritesTheEntriesThatChangedAndNothingWhenNothingDid) {
  auto s = start();
  std::unique_lock hold(s->index_lock);
  for (const char* key : {"s/a", "s/b", "s/c", "x/s/notes.md"}) sync::record_change(*s, key, sync::Item{});
  sync::write_index(*s);
  hold.unlock();

  // A row changed behind the index's back, and in the form an older version wrote (the entry's text as it
  // is), is read and stays as it is through saves that do not touch its entry.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(sync::index_store_file(data).c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, R"(UPDATE entries SET body = '{"at":1,"dev":"elsewhere","seq":2,"h":""}' WHERE key = 's/b')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  hold.lock();
  sync::record_change(*s, "s/a", sync::Item{.h = "new"});
  s->index.erase("s/c");
  auto& notes = s->index.items.at("x/s/notes.md");
  notes.away = true;
  notes.mt = 77;
  s->index.touch("x/s/notes.md");
  sync::write_index(*s);
  hold.unlock();
  auto stored = sync::read_stored_index(data);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->seq, s->index.seq);
  EXPECT_EQ(stored->items.at("s/a"), s->index.items.at("s/a"));
  EXPECT_EQ(stored->items.at("s/b").dev, "elsewhere");
  EXPECT_FALSE(stored->items.contains("s/c"));
  EXPECT_EQ(stored->items.at("x/s/notes.md").mt, 77u);
  EXPECT_TRUE(stored->items.at("x/s/notes.md").away);

  const std::string bytes = test::stored_index_bytes(data);
  for (int save = 0; save < 3; ++save) sync::save_index(*s);
  EXPECT_EQ(test::stored_index_bytes(data), bytes);
}

TEST_F(IndexStore, AnEntryIsShownToPeersOnlyOnceTheStoreHoldsIt) {
  auto s = start();
  std::unique_lock hold(s->index_lock);
  sync::record_change(*s, "s/a", sync::Item{.h = "1"});
  sync::write_index(*s);
  sync::record_change(*s, "s/b", sync::Item{.h = "2"});
  sync::record_change(*s, "s/a", sync::Item{.h = "3"});  // a stored entry changed again, not saved
  hold.unlock();
  EXPECT_EQ(sync::serve_changes(*s, 0, 10).at("items").as_array().size(), 0u);
  EXPECT_EQ(sync::serve_changes(*s, 0, 10).at("next"), json::value(1));
  EXPECT_EQ(sync::count_changes_since(*s, 0, "elsewhere"), 0u);
  sync::save_index(*s);
  auto shown = sync::serve_changes(*s, 0, 10);
  ASSERT_EQ(shown.at("items").as_array().size(), 2u);
  EXPECT_EQ(shown.at("items").at(0).at("k"), "s/b");
  EXPECT_EQ(shown.at("items").at(1).at("k"), "s/a");
  EXPECT_EQ(shown.at("next"), json::value(3));
  EXPECT_EQ(sync::count_changes_since(*s, 0, "elsewhere"), 2u);

  // Without a store, nothing recorded in this run is shown: a crash would give its numbers out again.
  s->index_store.reset();
  hold.lock();
  sync::record_change(*s, "s/c", sync::Item{});
  sync::write_index(*s);
  hold.unlock();
  EXPECT_EQ(sync::serve_changes(*s, 3, 10).at("next"), json::value(3));
}

// A batch's save writes on after its taker let go of the lock: its entries are shown only once it is
// settled, the next batch's work runs while it still writes, and what that work recorded goes with the
// next save.
TEST_F(IndexStore, ASaveThatWritesOnIsShownOnlyOnceSettledAndTheNextWorkRunsBesideIt) {
  auto s = start();
  auto shown = [&] { return sync::serve_changes(*s, 0, 10).at("items").as_array().size(); };
  std::unique_lock hold(s->index_lock);
  sync::record_change(*s, "s/a", sync::Item{.h = "1"});
  sync::write_index_after(*s, [&] { sync::record_change(*s, "s/b", sync::Item{.h = "2"}); });
  hold.unlock();
  EXPECT_EQ(shown(), 0u);
  hold.lock();
  std::optional<std::uint64_t> shown_during_work;
  sync::write_index_after(*s, [&] {
    shown_during_work = s->index.saved;
    sync::record_change(*s, "s/c", sync::Item{.h = "3"});
  });
  hold.unlock();
  EXPECT_EQ(shown_during_work, 0u);
  EXPECT_EQ(shown(), 2u);
  hold.lock();
  sync::settle_index(*s);
  hold.unlock();
  EXPECT_EQ(shown(), 3u);
  EXPECT_EQ(sync::serve_changes(*s, 0, 10).at("next"), json::value(3));
  auto stored = sync::read_stored_index(data);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->seq, 3u);
  for (const auto& [key, h] : {std::pair{"s/a", "1"}, {"s/b", "2"}, {"s/c", "3"}}) EXPECT_EQ(stored->items.at(key).h, h);

  // Any other save settles the one still writing first, and a save left writing is waited for when the
  // sync state goes.
  hold.lock();
  sync::record_change(*s, "s/d", sync::Item{.h = "4"});
  sync::write_index_after(*s, [] {});
  sync::write_index(*s);
  EXPECT_FALSE(s->index_pending);
  sync::record_change(*s, "s/e", sync::Item{.h = "5"});
  sync::write_index_after(*s, [] {});
  hold.unlock();
  ASSERT_EQ(s.use_count(), 1);
  s.reset();
  stored = sync::read_stored_index(data);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->items.at("s/e").h, "5");
}

// A store is read a share of its rows at a time: one of several shares, and the last not whole, reads
// back as it was written.
TEST_F(IndexStore, AnIndexOfManySharesReadsBackWhole) {
  auto s = start();
  std::lock_guard hold(s->index_lock);
  for (int i = 0; i < 40000; ++i) sync::record_change(*s, "s/k" + std::to_string(i), sync::Item{.v = json::object{{"n", i}}});
  sync::write_index(*s);
  auto stored = sync::read_stored_index(data);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->items.size(), 40000u);
  EXPECT_EQ(*stored, s->index);
}

TEST_F(IndexStore, ADamagedStoreIsMovedAsideAndTheNumbersGoOnAboveTheOldOnes) {
  // What an entry's row can be broken to in a file that is still a store: cut short, or saying that it
  // holds more than any entry does (it is not made that large to be read).
  const char* broken_rows[] = {"UPDATE entries SET body = substr(body, 1, 12) WHERE key = 's/a'",
                               "UPDATE entries SET body = x'0128B52FFDE0FFFFFFFFFFFFFF7F' WHERE key = 's/a'"};
  for (int damage = 0; damage < 3; ++damage) {
    SCOPED_TRACE(damage);
    fs::remove_all(data / "sync");
    {
      auto s = start();
      std::lock_guard hold(s->index_lock);
      sync::record_change(*s, "s/a", sync::Item{.v = json::object{{"text", "some words"}}});
      sync::write_index(*s);
    }
    if (damage == 0) {
      put(sync::index_store_file(data), std::string(4096, 'x'));
    } else {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(sync::index_store_file(data).c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, broken_rows[damage - 1], nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    }
    auto s = start();
    ASSERT_TRUE(s->index_store);
    EXPECT_TRUE(s->index.items.empty());
    EXPECT_GT(s->index.seq, 1'600'000'000'000u);  // a device list was read: numbers start at the time
    EXPECT_EQ(named("index damaged").size(), 1u);
    std::lock_guard hold(s->index_lock);
    sync::record_change(*s, "s/b", sync::Item{});
    sync::write_index(*s);
    EXPECT_EQ(sync::read_stored_index(data), s->index);
  }
}

}  // namespace
}  // namespace corvella
