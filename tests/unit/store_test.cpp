/*
 * Runs the section store on real files in temporary folders and compares the bytes left on the
 * disk with the results of the calls. A section is one JSON file named after it, which a test
 * often plants or spoils by hand before it reads, writes or changes the section. The thread
 * running through the cases is that existing bytes survive: what cannot be understood is first
 * copied aside, and what cannot be read or copied blocks the write. The last case turns to the
 * sweep of old temporary files in the same folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <set>
#include <thread>

#include "store/stale_files.h"
#include "store/store.h"
#include "test_support.h"
#include "util/safe.h"

using namespace corvella;
using corvella::test::read_file;
using corvella::test::TempDir;
using corvella::test::write_file;
namespace fs = std::filesystem;

namespace {

// Finds copies by the start and end of their names, as the middle part differs from copy to copy.
// The directory order is unspecified, so callers look at the count, or at the single entry after
// checking that there is just one.
std::vector<std::string> damaged_copies(const fs::path& folder, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    auto file = e.path().filename().string();
    // The name is followed by " damaged ", so the section's own file, such as chats.json, does not
    // count as a copy.
    if (file.starts_with(name + " damaged ") && file.ends_with(".json")) out.push_back(file);
  }
  return out;
}

}  // namespace

TEST(Store, MissingSectionReadsAsNothingAndMakesNoFile) {
  TempDir dir;
  Store store(dir.path);
  EXPECT_FALSE(store_read(store, "settings"));
  EXPECT_TRUE(fs::is_empty(dir.path));
}

// Strict JSON is asked for: an empty file, a byte order mark in front or one stray letter at the
// end makes the whole file damaged. A trailing newline is fine, and a bare 12 is a valid section
// to read.
TEST(Store, FilesThatDoNotParseAreCopiedAsideAndReadAsNothing) {
  struct Case {
    std::string bytes;
    std::optional<std::string> reads_as;  // compact JSON, or nothing with a damaged copy
  } cases[] = {
      {"", std::nullopt},
      {"\xEF\xBB\xBF{\"a\":1}", std::nullopt},
      {"{\"a\":1}x", std::nullopt},
      {"{\"a\":1}\n", "{\"a\":1}"},
      {"12", "12"},
      {"[1,\"b\"]", "[1,\"b\"]"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, or the copies of earlier cases would be counted too.
    TempDir dir;
    Store store(dir.path);
    write_file(dir.path / "chats.json", c.bytes);
    auto v = store_read(store, "chats");
    auto copies = damaged_copies(dir.path, "chats");
    if (c.reads_as) {
      ASSERT_TRUE(v) << c.bytes;
      EXPECT_EQ(to_json(*v), *c.reads_as);
      EXPECT_TRUE(copies.empty());
    } else {
      EXPECT_FALSE(v) << c.bytes;
      ASSERT_EQ(copies.size(), 1u) << c.bytes;
      EXPECT_EQ(read_file(dir.path / copies[0]), c.bytes);
      EXPECT_EQ(read_file(dir.path / "chats.json"), c.bytes);  // the damaged file itself stays
    }
  }
}

// Repeated reads would fill the folder with equal copies if each one made its own. The second
// Store knows nothing of the first one's memory, so the copy must be recognised from what is on
// the disk.
TEST(Store, TheSameDamagedBytesAreCopiedOnceAlsoInALaterRun) {
  TempDir dir;
  write_file(dir.path / "usage.json", "{broken");
  {
    Store store(dir.path);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(store_read(store, "usage"));
  }
  Store next_run(dir.path);
  EXPECT_FALSE(store_read(next_run, "usage"));
  EXPECT_EQ(damaged_copies(dir.path, "usage").size(), 1u);

  // Puts the second copy at a later millisecond than the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  write_file(dir.path / "usage.json", "{broken again");
  EXPECT_FALSE(store_read(next_run, "usage"));
  EXPECT_EQ(damaged_copies(dir.path, "usage").size(), 2u);

  // The next good write replaces the damaged file.
  ASSERT_TRUE(store_write(next_run, "usage", json::object{{"m", 1}}));
  EXPECT_EQ(read_file(dir.path / "usage.json"), R"({"m":1})");
}

// The input has spaces and unsorted keys at two levels, so both a pretty printer and a sorting
// writer would show up in the bytes.
TEST(Store, AWrittenSectionIsCompactAndKeepsItsKeyOrder) {
  TempDir dir;
  Store store(dir.path);
  auto value = parse_json(R"({ "zeta": [1, {"b": 2, "a": 1}], "alpha": "x", "mid": null })");
  ASSERT_TRUE(store_write(store, "settings", *value));
  EXPECT_EQ(read_file(dir.path / "settings.json"), R"({"zeta":[1,{"b":2,"a":1}],"alpha":"x","mid":null})");
  EXPECT_EQ(store_read(store, "settings"), value);
}

// A folder in the file's place can be found but not read as a file. A plain read answers nothing,
// just as for a missing section, while a change must tell the two apart: taking it for missing
// would start from an empty object and save that.
TEST(Store, ASectionThatCannotBeReadIsNeverOverwrittenByAChange) {
  TempDir dir;
  Store store(dir.path);
  fs::create_directory(dir.path / "settings.json");
  write_file(dir.path / "settings.json" / "inside", "keep");
  EXPECT_FALSE(store_read(store, "settings"));
  bool called = false;
  // Sets the flag and returns true in one expression; the flag shows whether the callback ran at
  // all.
  auto r = change_section(store, "settings", [&](json::object&) { return called = true; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Could not save: ")) << r.error();
  EXPECT_FALSE(called);
  EXPECT_EQ(read_file(dir.path / "settings.json" / "inside"), "keep");
}

TEST(Store, AFileWithoutReadAccessIsNeverOverwrittenByAChange) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file, so this case needs another user";
  TempDir dir;
  Store store(dir.path);
  write_file(dir.path / "keys.json", R"({"claude":{"end":"1234"}})");
  ::chmod((dir.path / "keys.json").c_str(), 0);
  // The callback would empty the section, so the keys could be lost if it were run and saved. The
  // mode is restored below because the test itself has to read the file.
  EXPECT_FALSE(change_section(store, "keys", [](json::object& o) { o.clear(); return true; }));
  ::chmod((dir.path / "keys.json").c_str(), 0600);
  EXPECT_EQ(read_file(dir.path / "keys.json"), R"({"claude":{"end":"1234"}})");
}

TEST(Store, AFailedWriteSaysCouldNotSave) {
  TempDir dir;
  write_file(dir.path / "plain-file", "");
  // The store's folder would have to lie inside a plain file, which no user can create, root
  // included.
  Store store(dir.path / "plain-file" / "data");
  auto r = store_write(store, "settings", json::object{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Could not save: ")) << r.error();
}

// Each change is a read, an addition and a write; two threads that read the same old count would
// lose one of the additions.
TEST(Store, ConcurrentChangesLoseNoUpdate) {
  TempDir dir;
  Store store(dir.path);
  constexpr int threads = 16, rounds = 100;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        auto r = change_section(store, "usage", [&](json::object& o) {
          auto& n = o["total"];
          // A missing key is inserted as null by the [] above, which is not an integer and so
          // counts as 0.
          n = (n.is_int64() ? n.get_int64() : 0) + 1;
          // Inserting a key may move the object's storage and leave n dangling, so n is finished
          // with before this line.
          auto& mine = o["t" + std::to_string(t)];
          mine = (mine.is_int64() ? mine.get_int64() : 0) + 1;
          return true;
        });
        // A failed assertion here returns from this thread's lambda alone; the other threads run
        // on and are still joined.
        ASSERT_TRUE(r) << r.error();
      }
    });
  for (auto& th : pool) th.join();
  auto v = store_read(store, "usage");
  ASSERT_TRUE(v);
  // 16 threads with 100 rounds each make 1600 in total and 100 for each thread's own key.
  EXPECT_EQ(v->at("total").as_int64(), threads * rounds);
  for (int t = 0; t < threads; ++t) EXPECT_EQ(v->at("t" + std::to_string(t)).as_int64(), rounds);
}

// The second case is valid JSON, but an array has no keys to change, so a change must treat it
// like damaged bytes and keep a copy before replacing it.
TEST(Store, NoSectionIsReplacedBeforeItsUnreadableBytesAreCopiedAside) {
  struct Case {
    const char* what;
    const char* bytes;
  } cases[] = {
      {"bytes that do not parse", "{\"theme\":"},
      {"a value of another shape", "[\"dark\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Store store(dir.path);
    write_file(dir.path / "settings.json", c.bytes);
    auto set_theme = [](json::object& o) {
      o["theme"] = "light";
      return true;
    };
    {
      // Copies fail while this object lives. The block ends its life, after which the same change
      // goes through.
      test::FullDiskForCopies full;
      auto r = change_section(store, "settings", set_theme);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(),
                "Could not save: settings.json is damaged and no copy of it could be made, so it was left as it "
                "is. Free some disk space and try again.");
      // A whole write of the section is held back as well, until the copy can be made.
      EXPECT_FALSE(store_write(store, "settings", json::object{}));
      EXPECT_EQ(read_file(dir.path / "settings.json"), c.bytes);
      EXPECT_TRUE(damaged_copies(dir.path, "settings").empty());
    }
    ASSERT_TRUE(change_section(store, "settings", set_theme));
    EXPECT_EQ(read_file(dir.path / "settings.json"), R"({"theme":"light"})");
    auto copies = damaged_copies(dir.path, "settings");
    ASSERT_EQ(copies.size(), 1u);
    // The copy holds the old bytes exactly, taken before the new section went into place.
    EXPECT_EQ(read_file(dir.path / copies[0]), c.bytes);
  }
}

TEST(Store, AFifoInASectionsPlaceIsUnreadableAndNeverWaitedFor) {
  TempDir dir;
  Store store(dir.path);
  fs::path fifo = dir.path / "settings.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // No writer ever opens it: a read that waited for one would block here for good.
  EXPECT_FALSE(test::within_seconds([&] { return store_read(store, "settings"); }));
  // The time limit turns a blocked call into a failed test instead of a hung run.
  auto changed = test::within_seconds([&] {
    return change_section(store, "settings", [](json::object&) { return true; });
  });
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "Could not save: settings.json could not be read: it is not a plain file");
  EXPECT_FALSE(test::within_seconds([&] { return store_write(store, "settings", json::object{}); }));
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// A killed write leaves its temporary file; the sweep at start removes the old ones of its own names
// and nothing else.
TEST(Store, StaleTemporaryFilesOfKilledWritesAreRemovedAtStart) {
  TempDir dir;
  // The age is set by hand after writing, since writing gives a file the present time.
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  auto make = [&](const std::string& name, bool aged) {
    write_file(dir.path / name, "x");
    if (aged) fs::last_write_time(dir.path / name, old);
  };
  make(".chats.json.corvella-new", true);
  make(".settings.json.corvella-new", true);
  make(".shelf.json.corvella-new", false);  // perhaps another program's write under way
  make("notes.corvella-new", true);         // not a temporary name of the safe write
  make(".corvella-new", true);
  // A folder and a symbolic link with fitting names both stay. The link points at an aged file, so
  // an age read through it would look old enough.
  fs::create_directories(dir.path / ".sub.corvella-new");
  fs::create_directories(dir.path / "pictures");
  make("pictures/.a.jpg.corvella-new", true);  // only the folder itself is swept
  fs::create_symlink(dir.path / "notes.corvella-new", dir.path / ".link.corvella-new");

  remove_stale_temp_files(dir.path);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path)) left.insert(entry.path().filename().string());
  // Of all the entries just the first two made are missing: aged plain files, directly in this
  // folder, with a name between the leading dot and the ending.
  EXPECT_EQ(left, (std::set<std::string>{".shelf.json.corvella-new", "notes.corvella-new", ".corvella-new",
                                         ".sub.corvella-new", "pictures", ".link.corvella-new"}));
  EXPECT_TRUE(fs::exists(dir.path / "pictures/.a.jpg.corvella-new"));
}
