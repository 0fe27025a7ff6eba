// Files from other computers: each incoming file entry against the local entry and the disk, the three
// merge rules, deletions moved aside, and fetched files put in place.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>

#include "far/file_parts.h"
#include "store/store.h"
#include "sync/chat_list.h"
#include "sync/incoming_files.h"
#include "sync/plan.h"
#include "sync/scan.h"
#include "sync/sync.h"
#include "test_support.h"
#include "util/text.h"
#include "util/time.h"

namespace corvella {
namespace {

namespace fs = std::filesystem;
using test::put;
using test::read_file;

std::string h(std::string_view content) { return sync::short_hash(content); }

// An item of version `content` (empty: a deletion), with its history of earlier contents.
sync::Item version(std::string_view content, const std::vector<std::string>& earlier, std::int64_t at,
                   std::string dev = "peer") {
  sync::Item item;
  item.at = at;
  item.dev = std::move(dev);
  item.dn = "Other PC";
  item.gone = content.empty();
  item.h = item.gone ? "" : h(content);
  for (const auto& e : earlier) item.hist.push_back(h(e));
  if (!item.gone) item.hist.push_back(item.h);
  item.size = content.size();
  return item;
}

std::string today() { return local_time_text("%Y-%m-%d", std::time(nullptr)); }

struct Incoming : ::testing::Test {
  test::KeyHome keys;
  fs::path data = keys.data.path;
  std::shared_ptr<sync::Sync> s = sync::start_sync(data, std::make_shared<Store>(data));
  std::vector<std::pair<std::string, sync::Item>> fetch;
  sync::Sender sender{"sender-pc", true};

  void set_local(const std::string& key, const sync::Item& item) {
    std::lock_guard hold(s->index_lock);
    s->index.items[key] = item;
  }
  std::optional<sync::Item> item(const std::string& key) {
    std::lock_guard hold(s->index_lock);
    auto it = s->index.items.find(key);
    if (it == s->index.items.end()) return std::nullopt;
    return it->second;
  }
  std::uint64_t apply(const std::string& key, const sync::Item& in,
                      std::optional<std::string> data_text = {}) {
    auto local = item(key);
    sync::ChangeEntry entry{key, in, data_text ? std::optional(base64_encode(*data_text)) : std::nullopt};
    return sync::apply_file_item(*s, entry, local ? &*local : nullptr, sender, fetch);
  }
  std::vector<std::string> fetched_keys() {
    std::vector<std::string> out;
    out.reserve(fetch.size());
    for (const auto& [k, v] : fetch) out.push_back(k);
    return out;
  }
  json::array kept() {
    std::lock_guard hold(s->device_list_lock);
    return s->device_list.kept;
  }
  std::string own_name() { return sync::this_device(*s).second; }
};

// Runs `f` on a thread of its own. If it has not ended within 5 s, a writer opens and closes the pipe,
// so that a reader held in its open of it goes on: false then, as it ended only with that help.
bool ends_alone(const fs::path& pipe, const std::function<void()>& f) {
  auto done = std::async(std::launch::async, f);
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
    done.get();
    return true;
  }
  int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  done.get();
  return false;
}

std::optional<std::string> content_of(const fs::path& file) {
  if (!fs::is_regular_file(file)) return std::nullopt;
  return read_file(file);
}

TEST(IncomingNames, CopyNamesAndLineEnds) {
  struct Case {
    std::string rel, device, copy;
  };
  for (const auto& c : std::vector<Case>{
           {"notes/plan.md", "Office PC", "notes/plan (Office PC copy).md"},
           {"archive.tar.gz", "Office PC", "archive.tar (Office PC copy).gz"},
           {".profile", "Office PC", ".profile (Office PC copy)"},
           {"Makefile", "Office PC", "Makefile (Office PC copy)"},
           {"a/b/CLAUDE.md", "Lab: one?", "a/b/CLAUDE (Lab one copy).md"},
           {"x.md", "Zoë/<*|\"\\>", "x (Zoë copy).md"},
           {".claude/CLAUDE.md", "Dov (work)", ".claude/CLAUDE (Dov (work) copy).md"},
       }) {
    EXPECT_EQ(sync::copy_name(c.rel, c.device), c.copy) << c.rel << " / " << c.device;
    // Back from the copy's name, and from a free name beside it.
    const std::size_t mark = c.copy.rfind(" copy)") + 6;
    for (const auto& copy : {c.copy, c.copy.substr(0, mark) + " 12" + c.copy.substr(mark)}) {
      auto back = sync::copied_from(copy);
      EXPECT_NE(std::ranges::find(back, c.rel), back.end()) << copy;
    }
  }
  for (std::string_view plain : {"notes/plan.md", "x (a copy)y.md", "x (a copy) .md", "x (a copy).b.c", " (a copy)",
                                 "x (a copy"})
    EXPECT_EQ(sync::copied_from(plain), std::vector<std::string>{}) << plain;

  struct End {
    std::string_view text, trimmed;
  };
  for (const auto& e : std::vector<End>{
           {"a\n", "a"}, {"a\r\n", "a"}, {"a\n\n", "a\n"}, {"a\r", "a\r"}, {"", ""}, {"\n", ""}, {"a", "a"}})
    EXPECT_EQ(trim_line_end(e.text), e.trimmed) << e.text;

  EXPECT_EQ(sync::merge_rule("s", "rules.md"), "lines");
  EXPECT_EQ(sync::merge_rule("f:p1", ".corvella/rules.md"), "lines");
  EXPECT_EQ(sync::merge_rule("s", "schedule.json"), "newest");
  EXPECT_EQ(sync::merge_rule("f:p1", "schedule.json"), "both");
  EXPECT_EQ(sync::merge_rule("f:p1", "rules.md"), "both");
  EXPECT_EQ(sync::merge_rule("s", "skills/rules.md"), "both");
}

// A copy kept of a file of fixed name travels as the file does, wherever that file would.
TEST(IncomingNames, CopiesOfWantedFilesAreWanted) {
  struct Case {
    std::string_view area, rel;
    bool full, wanted;
  };
  for (const auto& c : std::vector<Case>{
           {"u", ".claude/CLAUDE (Lab copy).md", true, true},
           {"u", ".claude/CLAUDE (Dov (work) copy) 2.md", true, true},
           {"u", ".codex/AGENTS (Lab copy).md", true, true},
           {"u", ".claude/other (Lab copy).md", true, false},
           {"u", ".bashrc (Lab copy)", true, false},
           {"f:p1", "AGENTS (Lab copy).md", false, true},
           {"f:p1", ".corvella/rules (Lab copy).md", false, true},
           {"f:p1", "notes (Lab copy).md", false, false},
           {"s", "pictures/a (Lab copy).png", true, true},
           {"s", "pictures/deep/a (Lab copy).png", true, false},
       })
    EXPECT_EQ(sync::wanted_here(c.area, c.rel, c.full), c.wanted) << c.area << " " << c.rel;
}

// Each row: the local entry (or none) and the disk, the incoming entry, and what the index, the disk
// and the fetch list hold afterwards.
TEST_F(Incoming, EachSituationOnRealFiles) {
  constexpr std::int64_t late = 9'000'000'000'000;  // after any record made here
  const std::string key = "x/s/skills/x.md";
  const fs::path file = data / "skills/x.md";
  struct Case {
    std::string name;
    std::optional<sync::Item> local;
    std::optional<std::string> disk;  // "/" makes a folder at the file's place
    sync::Item in;
    std::uint64_t count;
    bool fetched;
    std::string index_h;  // "gone" for a deletion
    bool away;
    std::optional<std::string> disk_after;
    bool sent_back = false;  // recorded here anew, to go back out
  };
  std::vector<Case> cases{
      {"new deletion", {}, {}, version("", {"A"}, 10), 1, false, "gone", false, {}},
      {"new file", {}, {}, version("B", {}, 10), 1, true, h("B"), true, {}},
      {"same content later", version("A", {}, 10, "me"), "A", version("A", {}, 20), 1, false, h("A"), false,
       "A"},
      {"same content earlier", version("A", {}, 20, "me"), "A", version("A", {}, 10), 0, false, h("A"), false,
       "A"},
      {"both deleted, theirs later",
       version("", {"A"}, 10, "me"),
       {},
       version("", {"A"}, 20),
       1,
       false,
       "gone",
       false,
       {}},
      {"both deleted, ours later",
       version("", {"A"}, 30, "me"),
       {},
       version("", {"B"}, 20),
       0,
       false,
       "gone",
       false,
       {}},
      {"deleted from ours",
       version("A", {}, 10, "me"),
       "A",
       version("", {"A"}, 20),
       1,
       false,
       "gone",
       false,
       {}},
      {"deleted from older", version("B", {"A"}, 10, "me"), "B", version("", {"A"}, 20), 1, false, h("B"),
       false, "B", true},
      {"made from ours, known", version("C", {"B"}, 10, "me"), "C", version("B", {"C"}, 20), 0, false, h("C"),
       false, "C"},
      {"made from ours", version("A", {}, 10, "me"), "A", version("B", {"A"}, 5), 1, true, h("B"), true, "A"},
      {"ours deleted, shared past",
       version("", {"A"}, 30, "me"),
       {},
       version("B", {"A"}, 5),
       1,
       true,
       h("B"),
       true,
       {}},
      {"ours deleted, the version we deleted comes round again",
       version("", {"A"}, 30, "me"),
       {},
       version("A", {}, 10),
       0,
       false,
       "gone",
       false,
       {}},
      {"ours deleted, the version we deleted made again later",
       version("", {"A"}, 30, "me"),
       {},
       version("A", {"A"}, 40),
       1,
       true,
       h("A"),
       true,
       {}},
      {"ours deleted, theirs newer",
       version("", {"X"}, 10, "me"),
       {},
       version("C", {}, 20),
       1,
       true,
       h("C"),
       true,
       {}},
      {"theirs known here", version("B", {"A"}, 10, "me"), "B", version("A", {}, 20), 0, false, h("B"), false,
       "B"},
      {"ours not here yet",
       [] {
         auto i = version("B", {}, 10, "me");
         i.away = true;
         return i;
       }(),
       {},
       version("C", {}, 5),
       1,
       true,
       h("C"),
       true,
       {}},
      {"ours gone from disk, unscanned",
       version("A", {}, 10, "me"),
       {},
       version("B", {}, late),
       1,
       true,
       h("B"),
       true,
       {}},
      {"ours unreadable",
       version("A", {}, 10, "me"),
       "/",
       version("B", {"A"}, 20),
       0,
       false,
       h("A"),
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data / "skills");
    {
      std::lock_guard hold(s->index_lock);
      s->index.items.erase(key);
    }
    fetch.clear();
    if (c.local) set_local(key, *c.local);
    if (c.disk == "/")
      fs::create_directories(file);
    else if (c.disk)
      put(file, *c.disk);

    EXPECT_EQ(apply(key, c.in), c.count);
    EXPECT_EQ(fetched_keys(), c.fetched ? std::vector<std::string>{key} : std::vector<std::string>{});
    auto after = item(key);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->gone ? "gone" : after->h, c.index_h);
    EXPECT_EQ(after->away, c.away);
    if (c.disk != "/") {
      EXPECT_EQ(content_of(file), c.disk_after);
    }
    if (c.sent_back) {
      EXPECT_EQ(after->dev, sync::this_device(*s).first);
    }
  }
  // The deletion made from our version moved the file aside, under its area.
  EXPECT_EQ(content_of(data / "Removed by sync" / today() / "s/skills/x.md"), "A");
}

TEST_F(Incoming, AnUnscannedLocalChangeMeetsTheMergeRule) {
  const std::string key = "x/s/skills/x.md";
  set_local(key, version("A", {}, 10, "me"));
  put(data / "skills/x.md", "A, edited here");
  // Theirs was made from A, not from the edit, and is newer: ours moves aside as this computer's copy.
  EXPECT_EQ(apply(key, version("B", {"A"}, 9'000'000'000'000)), 1u);
  EXPECT_EQ(fetched_keys(), std::vector<std::string>{key});
  std::string copy = "skills/x (" + own_name() + " copy).md";
  EXPECT_EQ(content_of(data / copy), "A, edited here");
  EXPECT_FALSE(fs::exists(data / "skills/x.md"));
  ASSERT_EQ(kept().size(), 1u);
  EXPECT_EQ(kept()[0].at("copy").as_string(), copy);
  EXPECT_EQ(kept()[0].at("who").as_string(), own_name());
  // The copy is news for the others at once, not only after the next scan here.
  auto indexed = item("x/s/" + copy);
  ASSERT_TRUE(indexed);
  EXPECT_EQ(indexed->h, h("A, edited here"));
  EXPECT_EQ(indexed->dev, sync::this_device(*s).first);
  EXPECT_FALSE(indexed->away || indexed->gone);
  EXPECT_GT(indexed->seq, 0u);
}

TEST_F(Incoming, OursNewerFetchesTheirsAsACopyBesideAnOlderOne) {
  const std::string key = "x/s/skills/x.md";
  set_local(key, version("A", {}, 500, "me"));
  put(data / "skills/x.md", "A");
  put(data / "skills/x (Other PC copy).md", "an older copy");
  sync::Item theirs = version("B", {}, 100);
  EXPECT_EQ(apply(key, theirs), 1u);

  const std::string copy_key = "x/s/skills/x (Other PC copy) 2.md";
  ASSERT_EQ(fetched_keys(), std::vector<std::string>{copy_key});
  EXPECT_EQ(fetch[0].second.src, key);
  EXPECT_EQ(fetch[0].second.h, h("B"));
  EXPECT_TRUE(fetch[0].second.away);
  EXPECT_EQ(content_of(data / "skills/x (Other PC copy).md"), "an older copy");
  auto ours = item(key);
  EXPECT_EQ(ours->h, h("A"));
  EXPECT_EQ(ours->hist.back(), h("B"));
  EXPECT_EQ(ours->dev, sync::this_device(*s).first);
  EXPECT_GT(ours->at, 500);
  EXPECT_EQ(kept()[0].at("copy").as_string(), "skills/x (Other PC copy) 2.md");
  EXPECT_EQ(kept()[0].at("who").as_string(), "Other PC");

  // The same version again is known here now: no second copy.
  fetch.clear();
  theirs.at = 200;
  EXPECT_EQ(apply(key, theirs), 0u);
  EXPECT_TRUE(fetch.empty());
}

// The entry as the caller looked it up said the file was still on its way; it was put in place before
// the entry was decided. The decision goes by the file in place: ours is newer, so theirs comes as a
// copy, where the stale look would fetch the older version into ours' place and move ours aside.
TEST_F(Incoming, AFilePutInPlaceSinceTheCallerLookedIsDecidedAsPlaced) {
  const std::string key = "x/s/skills/x.md";
  sync::Item placed = version("A", {}, 500, "me");
  set_local(key, placed);
  put(data / "skills/x.md", "A");
  sync::Item on_its_way = placed;
  on_its_way.away = true;
  sync::ChangeEntry entry{key, version("B", {}, 100), std::nullopt};
  EXPECT_EQ(sync::apply_file_item(*s, entry, &on_its_way, sender, fetch), 1u);
  EXPECT_EQ(fetched_keys(), std::vector<std::string>{"x/s/skills/x (Other PC copy).md"});
  EXPECT_EQ(content_of(data / "skills/x.md"), "A");
  EXPECT_EQ(item(key)->h, h("A"));
}

// Two versions of CLAUDE.md in the home folder: the older one, fetched as its copy, lands beside ours.
TEST_F(Incoming, TheOlderCLAUDEComesAsACopyThatIsPutInPlace) {
  const std::string key = "x/u/.claude/CLAUDE.md";
  set_local(key, version("ours", {}, 500, "me"));
  put(keys.home.path / ".claude/CLAUDE.md", "ours");
  EXPECT_EQ(apply(key, version("theirs", {}, 100)), 1u);
  const std::string copy_key = "x/u/.claude/CLAUDE (Other PC copy).md";
  ASSERT_EQ(fetched_keys(), std::vector<std::string>{copy_key});
  EXPECT_EQ(sync::pending_fetches(*s).size(), 1u);

  const fs::path temp = data / "sync/fetched.tmp";
  put(temp, "theirs");
  ASSERT_TRUE(sync::install_fetched_file(*s, copy_key, fetch[0].second, temp));
  EXPECT_EQ(content_of(keys.home.path / ".claude/CLAUDE (Other PC copy).md"), "theirs");
  EXPECT_EQ(content_of(keys.home.path / ".claude/CLAUDE.md"), "ours");
  EXPECT_FALSE(item(copy_key)->away);
}

TEST_F(Incoming, RulesFilesAreUnitedLineByLine) {
  const std::string key = "x/s/rules.md";
  const std::string local_text = "one\r\ntwo\n\ntwo\n";
  set_local(key, version(local_text, {}, 10, "me"));
  put(data / "rules.md", local_text);
  sync::Item theirs = version("zero\n  two \n\n   \nthree\r\nfour", {"old"}, 20);
  EXPECT_EQ(apply(key, theirs, "zero\n  two \n\n   \nthree\r\nfour"), 1u);
  EXPECT_TRUE(fetch.empty());
  const std::string merged = "one\ntwo\n\ntwo\nzero\nthree\nfour\n";
  EXPECT_EQ(read_file(data / "rules.md"), merged);
  auto after = item(key);
  EXPECT_EQ(after->h, h(merged));
  EXPECT_EQ(after->hist, (std::vector<std::string>{h(local_text), h("old"), theirs.h, h(merged)}));
  EXPECT_EQ(after->size, merged.size());

  // Without the content along, the file is fetched whole.
  EXPECT_EQ(apply(key, version("other", {}, after->at + 1)), 1u);
  EXPECT_EQ(fetched_keys(), std::vector<std::string>{key});
}

// Lines are compared without their spacing; blank ones never come over, and a new line given twice
// comes once. A text with no line the other lacks is the newer of the two.
TEST_F(Incoming, RulesLinesAreComparedWithoutTheirSpacing) {
  const std::string key = "x/s/rules.md";
  struct Case {
    std::string ours, theirs, after;
  };
  for (const auto& c : std::vector<Case>{
           {"one\r\ntwo\n\ntwo\n", "zero\n  two \n\n   \nthree\r\nfour", "one\ntwo\n\ntwo\nzero\nthree\nfour\n"},
           {"a\n", "b\n\tb\nb  \nc\n", "a\nb\nc\n"},
           {"\n", "x\n\n", "\nx\n"},
           {"a\n  b\n", "\n \n", "a\n  b\n"},
           {"  a\nb\n", "b\na\n", "b\na\n"},  // the same lines: the newer text stands
       }) {
    SCOPED_TRACE(c.ours + "|" + c.theirs);
    set_local(key, version(c.ours, {}, 10, "me"));
    put(data / "rules.md", c.ours);
    EXPECT_EQ(apply(key, version(c.theirs, {}, 20), c.theirs), 1u);
    EXPECT_EQ(read_file(data / "rules.md"), c.after);
  }

  // 64 KiB of short lines into a long text: each line is looked up, never compared with every other.
  std::string ours, theirs;
  for (int i = 0; i < 200'000; ++i) ours += "rule number " + std::to_string(i) + "\n";
  for (int i = 0; theirs.size() < 65'536; ++i) theirs += "n" + std::to_string(i) + "\n";
  set_local(key, version(ours, {}, 10, "me"));
  put(data / "rules.md", ours);
  [[maybe_unused]] const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(apply(key, version(theirs, {}, 20), theirs), 1u);
  // Under a sanitizer every look-up costs many times its own time; the bound is for the real build.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
#endif
  EXPECT_EQ(read_file(data / "rules.md"), ours + theirs);
}

// Two merges made at once leave the same lines in two orders: the newer text stands on both sides (the
// older side takes it; the newer side sends its own again, now made from the other's), so that the two
// computers do not each keep their own for ever.
TEST_F(Incoming, TwoMergesMadeAtOnceEndAsTheNewerText) {
  const std::string key = "x/s/rules.md";
  const std::string ours = "base\nfrom one\nfrom two\n", theirs = "base\r\nfrom two\n\n  from one\n";
  struct Case {
    std::int64_t their_at;
    std::string text_after, h_after;
  };
  for (const auto& c : std::vector<Case>{{900, theirs, h(theirs)}, {100, ours, h(ours)}}) {
    SCOPED_TRACE(c.their_at);
    set_local(key, version(ours, {"base\n", "base\nfrom one\n"}, 500, "me"));
    put(data / "rules.md", ours);
    fetch.clear();
    EXPECT_EQ(apply(key, version(theirs, {"base\n", "base\nfrom two\n"}, c.their_at), theirs), 1u);
    EXPECT_TRUE(fetch.empty());
    EXPECT_EQ(read_file(data / "rules.md"), c.text_after);
    auto after = item(key);
    EXPECT_EQ(after->h, c.h_after);
    EXPECT_FALSE(after->away);
    EXPECT_EQ(after->size, c.text_after.size());
    // The side that keeps its text sends it out as made from the other's.
    EXPECT_NE(std::ranges::find(after->hist, h(theirs)), after->hist.end());
  }
}

TEST_F(Incoming, ALocalRulesTextThatIsNotUtf8IsKeptAsACopy) {
  const std::string key = "x/s/rules.md";
  const std::string bytes = "caf\xe9\n";
  set_local(key, version(bytes, {}, 10, "me"));
  put(data / "rules.md", bytes);
  EXPECT_EQ(apply(key, version("new line\n", {}, 9'000'000'000'000), "new line\n"), 1u);
  EXPECT_EQ(content_of(data / ("rules (" + own_name() + " copy).md")), bytes);
  EXPECT_EQ(fetched_keys(), std::vector<std::string>{key});
}

TEST_F(Incoming, TheScheduleFollowsTheNewerVersion) {
  const std::string key = "x/s/schedule.json";
  set_local(key, version("ours", {}, 100, "me"));
  put(data / "schedule.json", "ours");
  EXPECT_EQ(apply(key, version("theirs", {}, 100, "ma")), 0u);  // same time, smaller device id
  EXPECT_TRUE(fetch.empty());
  EXPECT_EQ(apply(key, version("theirs", {}, 100, "mz")), 1u);
  EXPECT_EQ(fetched_keys(), std::vector<std::string>{key});
  EXPECT_EQ(read_file(data / "schedule.json"), "ours");  // until the fetch lands
  EXPECT_TRUE(kept().empty());
}

// The schedule starts agents here: from a computer that may not do work here it only waits beside ours,
// as that computer's copy, whatever its time says.
TEST_F(Incoming, AScheduleFromAComputerThatMayNotWorkWaitsBeside) {
  constexpr std::int64_t late = 9'000'000'000'000;
  const std::string key = "x/s/schedule.json";
  const std::string copy = "schedule (sender-pc copy).json";
  sender.work = false;
  auto waiting = [&] {
    std::vector<std::string> out;
    for (const auto& note : kept())
      if (note.as_object().contains("waits")) out.emplace_back(note.at("copy").as_string());
    return out;
  };

  // None here yet: none is made, the copy is to fetch from the schedule's own key.
  EXPECT_EQ(apply(key, version("theirs", {}, late)), 1u);
  EXPECT_FALSE(item(key));
  ASSERT_EQ(fetched_keys(), std::vector<std::string>{"x/s/" + copy});
  EXPECT_EQ(fetch[0].second.src, key);
  EXPECT_EQ(waiting(), std::vector<std::string>{copy});
  EXPECT_EQ(kept()[0].at("file").as_string(), "schedule.json");
  EXPECT_EQ(kept()[0].at("who").as_string(), "sender-pc");

  // Ours stays against a deletion, the same copy again and a newer version, which takes the next name.
  fetch.clear();
  set_local(key, version("ours", {}, 100, "me"));
  put(data / "schedule.json", "ours");
  EXPECT_EQ(apply(key, version("", {"ours"}, late)), 0u);
  EXPECT_EQ(apply(key, version("theirs", {}, late)), 1u);
  EXPECT_EQ(apply(key, version("ours", {}, late)), 0u);
  EXPECT_TRUE(fetch.empty());
  EXPECT_EQ(apply(key, version("newer", {"theirs"}, late + 1)), 1u);
  EXPECT_EQ(fetched_keys(), std::vector<std::string>{"x/s/schedule (sender-pc copy) 2.json"});
  EXPECT_EQ(waiting(), (std::vector<std::string>{"schedule (sender-pc copy) 2.json", copy}));
  EXPECT_EQ(item(key)->h, h("ours"));
  EXPECT_FALSE(item(key)->away);
  EXPECT_EQ(read_file(data / "schedule.json"), "ours");

  // The same version from a computer that may work takes the schedule's name.
  fetch.clear();
  sender.work = true;
  EXPECT_EQ(apply(key, version("newer", {"theirs"}, late + 1)), 1u);
  EXPECT_EQ(fetched_keys(), std::vector<std::string>{key});
  EXPECT_TRUE(item(key)->away);
}

// An entry for a file that no computer syncs is neither placed nor kept in the index to be passed on;
// one for a synced folder that is not on here is kept for the computers that have it.
TEST_F(Incoming, OnlyEntriesOfFilesThatSyncAreTakenIn) {
  for (auto [key, taken] : std::vector<std::pair<std::string, bool>>{{"x/h/.bashrc", false},
                                                                    {"x/s/settings.json", false},
                                                                    {"x/s/sync/devices.json", false},
                                                                    {"x/u/.bashrc", false},
                                                                    {"x/f:/notes.md", false},
                                                                    {"x/s/rules.md", true},
                                                                    {"x/f:elsewhere/notes.md", true}}) {
    EXPECT_EQ(apply(key, version("theirs", {}, 10)), taken ? 1u : 0u) << key;
    EXPECT_EQ(item(key).has_value(), taken) << key;
  }
}

TEST_F(Incoming, RemovedFilesNeverOverwriteEachOther) {
  fs::path project = keys.home.path / "project";
  {
    std::lock_guard hold(s->device_list_lock);
    s->device_list.places["p1"] = sync::Place{project.string(), true, false};
  }
  const fs::path removed = data / "Removed by sync" / today();
  for (const auto& [key, file, text] : std::vector<std::tuple<std::string, fs::path, std::string>>{
           {"x/f:p1/CLAUDE.md", project / "CLAUDE.md", "project one"},
           {"x/s/skills/CLAUDE.md", data / "skills/CLAUDE.md", "skill one"},
           {"x/s/skills/CLAUDE.md", data / "skills/CLAUDE.md", "skill two"},
       }) {
    put(file, text);
    set_local(key, version(text, {}, 10, "me"));
    EXPECT_EQ(apply(key, version("", {text}, 20)), 1u);
    EXPECT_FALSE(fs::exists(file));
  }
  EXPECT_EQ(content_of(removed / "f-p1/CLAUDE.md"), "project one");
  EXPECT_EQ(content_of(removed / "s/skills/CLAUDE.md"), "skill one");
  EXPECT_EQ(content_of(removed / "s/skills/CLAUDE 2.md"), "skill two");

  // No room there: the file stays where it was, and the Devices page is told why.
  put(removed / "s/skills/deep", "in the way");
  const std::string key = "x/s/skills/deep/x.md";
  put(data / "skills/deep/x.md", "deep");
  set_local(key, version("deep", {}, 10, "me"));
  EXPECT_EQ(apply(key, version("", {"deep"}, 20)), 1u);
  EXPECT_EQ(content_of(data / "skills/deep/x.md"), "deep");
  auto notes = kept();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes[0].at("file"), "skills/deep/x.md");
  EXPECT_TRUE(notes[0].at("removed").is_string() && !notes[0].at("removed").as_string().empty());
  EXPECT_EQ(json::parse(read_file(data / "sync/devices.json")).at("kept").at(0), notes[0]);
}

// A pipe put where an indexed file was: the changes page, an incoming version of the file and the scan
// all go on without it. A link to a file is read as the file.
TEST_F(Incoming, APipeWhereAnIndexedFileWasHoldsNothingUp) {
  const std::string key = "x/s/skills/p.md";
  const fs::path file = data / "skills/p.md";
  put(file, "p");
  ASSERT_TRUE(sync::scan_changes(*s, true));
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);

  json::object page;
  EXPECT_TRUE(ends_alone(file, [&] { page = sync::serve_changes(*s, 0, 1000); }));
  ASSERT_EQ(page.at("items").as_array().size(), 1u);
  EXPECT_FALSE(page.at("items").at(0).as_object().contains("data"));
  const auto before = item(key);
  std::uint64_t taken = 1;
  EXPECT_TRUE(ends_alone(file, [&] { taken = apply(key, version("theirs", {}, 10)); }));
  EXPECT_EQ(taken, 0u);  // nothing decided while the file does not read
  EXPECT_EQ(item(key), before);
  EXPECT_TRUE(fetch.empty());
  EXPECT_TRUE(ends_alone(file, [&] { sync::scan_changes(*s, true); }));

  fs::remove(file);
  put(data / "skills/real.md", "linked");
  fs::create_symlink(data / "skills/real.md", file);
  ASSERT_TRUE(sync::scan_changes(*s, true));
  EXPECT_EQ(item(key)->h, h("linked"));
  page = sync::serve_changes(*s, 0, 1000);
  bool carried = false;
  for (const auto& e : page.at("items").as_array())
    carried = carried || (e.at("k") == json::value(key) && e.at("data") == json::value(base64_encode("linked")));
  EXPECT_TRUE(carried);
}

TEST_F(Incoming, KeptNotesAreTheNewestThirty) {
  for (int i = 0; i < 35; ++i) sync::record_kept_copy(*s, "f" + std::to_string(i), "c", "who");
  auto notes = kept();
  ASSERT_EQ(notes.size(), sync::kept_limit);
  EXPECT_EQ(notes[0].at("file").as_string(), "f34");
  EXPECT_EQ(notes.back().at("file").as_string(), "f5");
  auto saved = json::parse(read_file(data / "sync/devices.json"));
  EXPECT_EQ(saved.at("kept").as_array().size(), sync::kept_limit);
}

namespace {

// The folders flushed while a test looks: the program's own fsync calls come here first.
std::mutex flushed_lock;
std::set<std::string>* flushed_folders = nullptr;

}  // namespace

extern "C" int fsync(int fd) {
  using Flush = int (*)(int);
  static const auto real_fsync = reinterpret_cast<Flush>(dlsym(RTLD_NEXT, "fsync"));
  {
    std::lock_guard hold(flushed_lock);
    struct stat st {};
    if (flushed_folders && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      std::error_code ec;
      auto named = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
      if (!ec) flushed_folders->insert(named.string());
    }
  }
  return real_fsync(fd);
}

struct Install : Incoming {
  fs::path temp = data / "sync/fetched.tmp";
  // A fetched file of `content` for the key, with the index expecting it.
  sync::Item fetched(const std::string& key, std::string_view content,
                     const std::vector<std::string>& earlier = {}) {
    sync::Item in = version(content, earlier, 10);
    in.away = true;
    set_local(key, in);
    put(temp, content);
    return in;
  }
};

TEST_F(Install, PutsTheFileInPlaceAndMarksItPresent) {
  const std::string key = "x/s/skills/new/deep/x.md";
  auto in = fetched(key, "B");
  const fs::path file = data / "skills/new/deep/x.md";
  // Each folder made for it is a new name in its parent, flushed as the file's own name is.
  std::set<std::string> expected;
  for (fs::path folder = file.parent_path(); !fs::exists(folder); folder = folder.parent_path()) {
    expected.insert(fs::weakly_canonical(folder).string());
    expected.insert(fs::weakly_canonical(folder.parent_path()).string());
  }
  ASSERT_GE(expected.size(), 4u);
  std::set<std::string> flushed;
  {
    std::lock_guard hold(flushed_lock);
    flushed_folders = &flushed;
  }
  auto installed = sync::install_fetched_file(*s, key, in, temp);
  {
    std::lock_guard hold(flushed_lock);
    flushed_folders = nullptr;
  }
  ASSERT_TRUE(installed);
  for (const auto& folder : expected) EXPECT_TRUE(flushed.contains(folder)) << folder;
  EXPECT_EQ(content_of(file), "B");
  EXPECT_FALSE(fs::exists(temp));
  auto after = item(key);
  EXPECT_FALSE(after->away);
  EXPECT_EQ(after->size, 1u);
  EXPECT_GT(after->mt, 0u);
  EXPECT_EQ(after->seq, in.seq);
  EXPECT_TRUE(sync::pending_fetches(*s).empty());
  EXPECT_TRUE(kept().empty());
}

TEST_F(Install, ALocalVersionIsKeptOnlyWhenNobodyHasSeenIt) {
  const std::string key = "x/s/skills/x.md";
  const fs::path file = data / "skills/x.md";
  struct Case {
    std::string local;
    bool copied;
  };
  for (const auto& c : std::vector<Case>{{"B", false}, {"A", false}, {"edited here", true}}) {
    SCOPED_TRACE(c.local);
    fs::remove_all(data / "skills");
    put(file, c.local);
    auto in = fetched(key, "B", {"A"});
    ASSERT_TRUE(sync::install_fetched_file(*s, key, in, temp));
    EXPECT_EQ(content_of(file), "B");
    const std::string copy_rel = "skills/x (" + own_name() + " copy).md";
    auto copy = content_of(data / copy_rel);
    EXPECT_EQ(copy.has_value(), c.copied);
    // A copy made is in the index at once, to be announced with this pass.
    auto indexed = item("x/s/" + copy_rel);
    EXPECT_EQ(indexed.has_value(), c.copied);
    if (c.copied) {
      EXPECT_EQ(copy, c.local);
      ASSERT_TRUE(indexed);
      EXPECT_EQ(indexed->h, h(c.local));
      EXPECT_EQ(indexed->dev, sync::this_device(*s).first);
      EXPECT_FALSE(indexed->away || indexed->gone);
    }
  }
  ASSERT_EQ(kept().size(), 1u);
  EXPECT_EQ(kept()[0].at("file").as_string(), "skills/x.md");
}

// The inline files of a page are written and placed together, each by the same rules as one alone, and
// each name shows the old file or the new one whole: the old one is replaced by a rename, never written
// through.
TEST_F(Install, APagesInlineFilesLandTogetherByTheSameRules) {
  put(data / "skills/seen.md", "A");
  put(data / "skills/edited.md", "edited here");
  put(data / "skills/kept.md", "mine");
  fs::create_hard_link(data / "skills/seen.md", data / "sync/old-seen");
  struct Case {
    const char* rel;
    const char* sent;  // the bytes that came inline; the entry announces "B"
    const char* error;
    const char* after;
  };
  const Case cases[] = {
      {"skills/new/deep/x.md", "B", "", "B"},
      {"skills/seen.md", "B", "", "B"},
      {"skills/edited.md", "B", "", "B"},
      {"skills/kept.md", "B, changed while sent", "the file changed while it was sent", "mine"},
      {"skills/bad.md", nullptr, "The file's inline content is not base64.", nullptr},
  };
  std::vector<far::InlineFile> page;
  for (const auto& c : cases) {
    sync::Item in = version("B", {"A"}, 10);
    in.away = true;
    set_local(std::string("x/s/") + c.rel, in);
    page.push_back({std::string("x/s/") + c.rel, in, c.sent ? base64_encode(c.sent) : "not base64!"});
  }
  auto out = far::place_inline_files(*s, page);
  ASSERT_EQ(out.size(), std::size(cases));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(out[i] ? std::string() : out[i].error(), c.error);
    EXPECT_EQ(content_of(data / c.rel), c.after ? std::optional<std::string>(c.after) : std::nullopt);
    EXPECT_EQ(item(std::string("x/s/") + c.rel)->away, std::string_view(c.error) != "");
  }
  EXPECT_EQ(content_of(data / "sync/old-seen"), "A");
  EXPECT_EQ(content_of(data / ("skills/edited (" + own_name() + " copy).md")), "edited here");
  ASSERT_EQ(kept().size(), 1u);
  EXPECT_EQ(kept()[0].at("file").as_string(), "skills/edited.md");
  // No part file is left behind.
  EXPECT_TRUE(fs::is_empty(data / "sync" / "parts"));
}

TEST_F(Install, RefusalsLeaveTheItemAway) {
  const std::string key = "x/s/skills/x.md";
  const fs::path file = data / "skills/x.md";

  // Bytes that are not the announced version.
  auto in = fetched(key, "B");
  put(temp, "B, changed while sent");
  EXPECT_EQ(sync::install_fetched_file(*s, key, in, temp).error(), "the file changed while it was sent");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(item(key)->away);

  // A local file that cannot be read stays, and so does the fetched file.
  in = fetched(key, "B");
  fs::create_directories(file / "inside");
  auto unreadable = sync::install_fetched_file(*s, key, in, temp);
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().find("directory"), std::string::npos) << unreadable.error();
  EXPECT_TRUE(fs::exists(file / "inside"));
  EXPECT_TRUE(item(key)->away);
  fs::remove_all(file);

  // A local edit that cannot be moved aside (its copy's name is too long) is not lost.
  const std::string long_rel = "skills/" + std::string(245, 'n') + ".md";
  put(data / long_rel, "edited here");
  in = fetched("x/s/" + long_rel, "B");
  auto kept_back = sync::install_fetched_file(*s, "x/s/" + long_rel, in, temp);
  ASSERT_FALSE(kept_back);
  EXPECT_NE(kept_back.error().find("too long"), std::string::npos) << kept_back.error();
  EXPECT_EQ(content_of(data / long_rel), "edited here");
  EXPECT_TRUE(fs::exists(temp));
  EXPECT_TRUE(item("x/s/" + long_rel)->away);

  // A deletion arrived while the file was in transit.
  in = fetched(key, "B");
  set_local(key, version("", {"B"}, 20));
  EXPECT_TRUE(sync::install_fetched_file(*s, key, in, temp));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(item(key)->gone);

  // Home files while the brain switch is off.
  const std::string home_key = "x/u/.claude/CLAUDE.md";
  in = fetched(home_key, "B");
  {
    std::lock_guard hold(s->device_list_lock);
    s->device_list.brain = false;
  }
  EXPECT_EQ(sync::install_fetched_file(*s, home_key, in, temp).error(), "not wanted here");
  EXPECT_TRUE(fs::exists(temp));

  // A repository's inside, in any letter case.
  for (std::string bad : {"x/s/skills/.GIT/config", "x/s/skills/a/.Git/hooks/pre-commit"}) {
    in = fetched(bad, "B");
    EXPECT_EQ(sync::install_fetched_file(*s, bad, in, temp).error(), "that name leads outside its folder")
        << bad;
    EXPECT_FALSE(fs::exists(data / "skills/.GIT"));
  }
}

}  // namespace
}  // namespace corvella
