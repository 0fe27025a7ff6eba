// The files and settings this computer announces: where a file key lives here, the scan that records
// local changes, what a paired computer is served, and the page's sync switches.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "core/application.h"
#include "core/runtime.h"
#include "core/shell.h"
#include "page_calls.h"
#include "store/store.h"
#include "sync/chat_list.h"
#include "sync/names.h"
#include "sync/plan.h"
#include "sync/index_store.h"
#include "sync/records.h"
#include "sync/scan.h"
#include "sync/switches.h"
#include "sync/sync.h"
#include "test_support.h"
#include "util/text.h"

namespace corvella {
namespace {

namespace fs = std::filesystem;
using test::put;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;

// The last-write time in whole milliseconds since 1970.
std::uint64_t mtime_ms(const fs::path& file) {
  struct stat st {};
  // A file that cannot be looked up gives 0, the same value a deleted item carries as its time.
  if (::stat(file.c_str(), &st) != 0) return 0;
  // Seconds are widened before the multiplication and nanoseconds are cut, not rounded: 12 s and
  // 345,678,901 ns give 12,345.
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

// n in `width` digits, zeros in front.
std::string padded(int n, std::size_t width) {
  std::string digits = std::to_string(n);
  // The min keeps the unsigned subtraction from wrapping when the number is longer than the width:
  // 12345 in width 4 gets no zeros and stays whole.
  return std::string(width - std::min(width, digits.size()), '0') + digits;
}

// Gives each test a sync with its own data folder, home and one more folder for synced places.
// Tests plant files or index entries, run a scan, and read the results back as copies taken under
// the locks.
struct Files : ::testing::Test {
  // Stands first because data, home and s are built from it in the order of declaration; it is
  // also destroyed after them.
  test::KeyHome keys;
  fs::path data = keys.data.path, home = keys.home.path;
  TempDir place;
  std::shared_ptr<sync::Sync> s = sync::start_sync(data, std::make_shared<Store>(data));
  std::string own = sync::project_dir_name(home);  // the home's name among Claude's projects

  // A second call with the same id replaces the entry, which is how tests switch a place on, off
  // or to rule files only.
  void add_place(const std::string& fid, bool on, bool full, const fs::path& path) {
    std::lock_guard hold(s->device_list_lock);
    s->device_list.places[fid] = sync::Place{path.string(), on, full};
  }
  // The items of the index under "x/", by key.
  std::map<std::string, sync::Item> files() {
    // A copy is returned, so the lock is free again before any assertion runs or the next scan
    // wants it.
    std::lock_guard hold(s->index_lock);
    std::map<std::string, sync::Item> out;
    for (const auto& [k, v] : s->index.items)
      if (k.starts_with("x/")) out.emplace(k, v);
    return out;
  }
  // An unknown key gives a default item, whose seq is 0 and whose h is empty. A check that gone is
  // false therefore also passes for a key that was not recorded.
  sync::Item item(const std::string& key) {
    std::lock_guard hold(s->index_lock);
    auto it = s->index.items.find(key);
    return it == s->index.items.end() ? sync::Item{} : it->second;
  }
  // Forced, so that scans can follow each other at once. The answer is true when the pass recorded
  // something to announce.
  bool scan() { return sync::scan_changes(*s, true); }
  // A new last-write time, the bytes kept.
  static void touch(const fs::path& file, int seconds_ahead) {
    // Counts from the file's present time, so a put before it, which sets that time to now,
    // matters for the result.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(seconds_ahead));
  }
};

TEST_F(Files, KeysPlanToTheirLocalPlaceOrToNothing) {
  add_place("a", true, false, place.path / "a");
  add_place("b", true, true, place.path / "b");
  add_place("c", false, true, place.path / "c");
  const std::string projects = ".claude/projects/" + own;
  struct Case {
    std::string key;
    std::optional<fs::path> path;
  };
  // The last rows are malformed keys. Those with "..", "." or an empty part must give nothing, as
  // keys also arrive from other computers and may not step out of their area. Upper and lower case
  // count too: claude.md is not CLAUDE.md.
  for (const auto& [key, path] : std::vector<Case>{
           {"x/s/rules.md", data / "rules.md"},
           {"x/s/schedule.json", data / "schedule.json"},
           {"x/s/skills/review/SKILL.md", data / "skills/review/SKILL.md"},
           {"x/s/pictures/a.png", data / "pictures/a.png"},
           {"x/s/pictures/old/a.png", std::nullopt},
           {"x/s/notes.md", std::nullopt},
           {"x/s/skills/tool/api-token.txt", std::nullopt},
           {"x/u/.claude/CLAUDE.md", home / ".claude/CLAUDE.md"},
           {"x/u/.claude/Divevuv and Plimsa notes.md", home / ".claude/Divevuv and Plimsa notes.md"},
           {"x/u/.claude/claude.md", std::nullopt},
           {"x/u/.codex/AGENTS.md", home / ".codex/AGENTS.md"},
           {"x/u/.agents/skills/x/SKILL.md", home / ".agents/skills/x/SKILL.md"},
           {"x/u/.claude/projects/~-code-app/memory/notes.md", home / (projects + "-code-app/memory/notes.md")},
           {"x/u/.claude/projects/x/memory/notes.md", home / ".claude/projects/x/memory/notes.md"},
           {"x/u/.claude/projects/x/memory/log.txt", std::nullopt},
           {"x/u/.claude/projects/x/a.md", std::nullopt},
           {"x/u/.claude/projects/x/memory/a.jsonl", std::nullopt},
           {"x/f:a/CLAUDE.md", place.path / "a/CLAUDE.md"},
           {"x/f:a/.corvella/rules.md", place.path / "a/.corvella/rules.md"},
           {"x/f:a/src/main.c", std::nullopt},
           {"x/f:b/src/main.c", place.path / "b/src/main.c"},
           {"x/f:b/.env", std::nullopt},
           {"x/f:b/skills/tool/api-token.txt", std::nullopt},
           {"x/f:c/CLAUDE.md", std::nullopt},
           {"x/f:z/CLAUDE.md", std::nullopt},
           {"x/s", std::nullopt},
           {"x/f:abc", std::nullopt},
           {"x/", std::nullopt},
           {"s/rules.md", std::nullopt},
           {"x/q/rules.md", std::nullopt},
           {"x/s/skills/../rules.md", std::nullopt},
           {"x/s/skills/./a.md", std::nullopt},
           {"x/s/skills//a.md", std::nullopt},
           {"x/s/skills/a:b.md", std::nullopt},
       })
    EXPECT_EQ(sync::plan_item(*s, key), path) << key;

  auto plan = sync::plan_file(*s, "x/f:a/CLAUDE.md");
  ASSERT_TRUE(plan);
  // The plan also keeps the area and the path inside it apart, which the bare path of plan_item
  // does not show.
  EXPECT_EQ(*plan, (sync::Plan{place.path / "a/CLAUDE.md", "f:a", "CLAUDE.md", false}));
  {
    std::lock_guard hold(s->device_list_lock);
    // With this switch off the whole u area loses its place here, even for a key that had one a
    // moment ago.
    s->device_list.brain = false;
  }
  EXPECT_EQ(sync::plan_item(*s, "x/u/.claude/CLAUDE.md"), std::nullopt);
  // Without a home there is no name to put in for the tilde, so it stays in the path as it came.
  s->home.reset();
  EXPECT_EQ(sync::split_file_key(*s, "x/u/.claude/projects/~-app/memory/n.md"),
            std::pair(std::string("u"), std::string(".claude/projects/~-app/memory/n.md")));
}

// Project folders are named after the full path of the project, so the home's name differs between
// computers. Replacing it by a tilde lets the notes of one project meet under one key.
TEST_F(Files, HomeProjectNotesMeetUnderTheTildeKey) {
  struct Case {
    std::string rel, key;
  };
  // The tilde needs a dash right after the home's name. The home itself, and a folder whose name
  // merely begins the same way, as own followed by x, keep their names.
  for (const auto& [rel, key] : std::vector<Case>{
           {".claude/projects/" + own + "-code-app/memory/notes.md", "x/u/.claude/projects/~-code-app/memory/notes.md"},
           {".claude/projects/" + own + "-x/memory/n.md", "x/u/.claude/projects/~-x/memory/n.md"},
           {".claude/projects/" + own + "/memory/n.md", "x/u/.claude/projects/" + own + "/memory/n.md"},
           {".claude/projects/" + own + "x/memory/n.md", "x/u/.claude/projects/" + own + "x/memory/n.md"},
           {".claude/projects/other-app/memory/n.md", "x/u/.claude/projects/other-app/memory/n.md"},
           {".claude/CLAUDE.md", "x/u/.claude/CLAUDE.md"},
       }) {
    EXPECT_EQ(sync::file_item_key(*s, "u", rel), key);
    // The way back must give the very path that went in, or a fetched file would land beside the
    // one it belongs to.
    EXPECT_EQ(sync::split_file_key(*s, key), std::pair(std::string("u"), rel)) << key;
  }
  // The tilde belongs to the home area; the same path inside a synced place is left as it is.
  EXPECT_EQ(sync::file_item_key(*s, "f:1", ".claude/projects/" + own + "-x/memory/n.md"),
            "x/f:1/.claude/projects/" + own + "-x/memory/n.md");
}

TEST_F(Files, PendingFetchesAreTheFirstAwayFilesThatHaveAPlaceHere) {
  {
    std::lock_guard hold(s->index_lock);
    // 6000 entries are more than one batch takes. Five digits keep the order of the keys equal to
    // the order of the numbers.
    for (int i = 0; i < 6000; ++i) {
      sync::Item away;
      away.away = true;
      s->index.items["x/s/skills/" + padded(i, 5) + ".md"] = away;
    }
    // Four ways not to be fetched: deleted, already here, not a file key, and no place on this
    // computer. All of these keys sort before x/s/skills/, so one let in by mistake would take the
    // front of the list.
    sync::Item gone, here, chat, nowhere;
    gone.away = gone.gone = true;
    chat.away = nowhere.away = true;
    s->index.items["x/s/rules.md"] = gone;
    s->index.items["x/s/schedule.json"] = here;
    s->index.items["c/x"] = chat;
    s->index.items["x/s/notes.md"] = nowhere;
    s->index.items["x/f:none/a.md"] = nowhere;
  }
  auto list = sync::pending_fetches(*s);
  ASSERT_EQ(list.size(), sync::fetch_batch);
  EXPECT_EQ(list.front().first, "x/s/skills/00000.md");
  // Numbers 00000 to 04999 are 5000 files, a full batch; the other 1000 have to wait for a later
  // call.
  EXPECT_EQ(list.back().first, "x/s/skills/04999.md");
}

// Plants wanted and unwanted files side by side in every area and compares the complete list of
// keys, so one file too many fails as surely as one too few.
TEST_F(Files, TheScanAnnouncesWhatSyncCarriesAndNothingElse) {
  add_place("full", true, true, place.path / "full");
  add_place("rules", true, false, place.path / "rules");
  add_place("off", false, true, place.path / "off");
  std::string project = ".claude/projects/" + own + "-app/";
  // Depth matters by folder: pictures are taken from the top level only, while memory is followed
  // into deep/. A file beside memory, such as a.md, is left out.
  for (const auto& [file, bytes] : std::vector<std::pair<fs::path, std::string>>{
           {data / "rules.md", "rules"},
           {data / "schedule.json", "[]"},
           {data / "skills/x/SKILL.md", "skill"},
           {data / "skills/x/node_modules/a.js", "module"},
           {data / "skills/x/.env", "A=1"},
           {data / "skills/x/monkey.txt", "key"},
           {data / "pictures/a.png", "png"},
           {data / "pictures/old/b.png", "png"},
           {data / "notes.md", "not synced"},
           {home / ".claude/CLAUDE.md", "claude"},
           {home / ".claude/Divevuv and Plimsa notes.md", "notes"},
           {home / ".claude/skills/x/SKILL.md", "home skill"},
           {home / (project + "memory/notes.md"), "memory"},
           {home / (project + "memory/deep/more.md"), "deeper memory"},
           {home / (project + "talk.jsonl"), "{}"},
           {home / (project + "a.md"), "beside memory"},
           {home / ".claude/settings.json", "{}"},
           {home / ".codex/AGENTS.md", "agents"},
           {place.path / "full/src/main.c", "int main;"},
           {place.path / "full/.git/HEAD", "ref"},
           {place.path / "full/target/x.o", "obj"},
           {place.path / "rules/CLAUDE.md", "folder rules"},
           {place.path / "rules/src/main.c", "int main;"},
           {place.path / "off/CLAUDE.md", "off"},
           {place.path / "elsewhere/linked.md", "linked"},
       })
    put(file, bytes);
  // A link to a file is carried under the link's own name with the bytes of its target.
  fs::create_symlink(place.path / "elsewhere/linked.md", data / "skills/x/linked.md");
  // A link to a folder is not entered, so linked.md does not turn up a second time under
  // skills/folder.
  fs::create_directory_symlink(place.path / "elsewhere", data / "skills/folder");
  ::mkfifo((place.path / "full/pipe").c_str(), 0600);

  ASSERT_TRUE(scan());
  std::vector<std::string> keys;
  for (const auto& [k, v] : files()) keys.push_back(k);
  // The map hands out its keys sorted, so the expected list has to be in sorted order too.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "x/f:full/src/main.c",
                      "x/f:rules/CLAUDE.md",
                      "x/s/pictures/a.png",
                      "x/s/rules.md",
                      "x/s/schedule.json",
                      "x/s/skills/x/SKILL.md",
                      "x/s/skills/x/linked.md",
                      "x/u/.claude/CLAUDE.md",
                      "x/u/.claude/Divevuv and Plimsa notes.md",
                      "x/u/.claude/projects/~-app/memory/deep/more.md",
                      "x/u/.claude/projects/~-app/memory/notes.md",
                      "x/u/.claude/skills/x/SKILL.md",
                      "x/u/.codex/AGENTS.md",
                  }));
  auto rules = item("x/s/rules.md");
  EXPECT_EQ(rules.h, sync::short_hash("rules"));
  EXPECT_EQ(rules.hist, std::vector<std::string>{rules.h});
  EXPECT_EQ(rules.size, 5u);
  EXPECT_EQ(rules.dev, s->device_list.id);
  // The time is kept in whole milliseconds, so it is compared with a value cut the same way.
  EXPECT_EQ(rules.mt, mtime_ms(data / "rules.md"));
  EXPECT_EQ(item("x/s/skills/x/linked.md").h, sync::short_hash("linked"));
  // What was recorded is on the disk.
  EXPECT_EQ(sync::read_stored_index(data)->items.size(), s->index.items.size());
}

TEST_F(Files, ChangesAreRecordedOnceAndTheHistoryKeepsTwelve) {
  fs::path rules = data / "rules.md";
  put(rules, "v0");
  ASSERT_TRUE(scan());
  std::uint64_t seq = item("x/s/rules.md").seq, mt = item("x/s/rules.md").mt;

  // The same bytes with a new time: the time is taken in, nothing is announced.
  touch(rules, 5);
  // False although the index did change: the new time is stored so that the next scan need not
  // read the file again, but other computers have nothing to learn from it.
  EXPECT_FALSE(scan());
  auto touched = item("x/s/rules.md");
  EXPECT_EQ(touched.seq, seq);
  EXPECT_EQ(touched.mt, mt + 5000);

  // New bytes of the same size and time are not noticed: the metadata is compared before any read.
  auto time = fs::last_write_time(rules);
  // "v0" and "v9" are both two bytes long, and with the old time put back nothing but the content
  // differs.
  put(rules, "v9");
  fs::last_write_time(rules, time);
  EXPECT_FALSE(scan());

  // Collects 13 hashes, v0 and twelve more, one more than the history holds.
  std::vector<std::string> hashes{sync::short_hash("v0")};
  for (int i = 1; i <= 12; ++i) {
    put(rules, "v" + std::to_string(i) + "!");
    // Each put sets the time to now; a step that grows by ten seconds a round gives every version
    // a time of its own, even when two writes fall into the same millisecond.
    touch(rules, 10 * i);
    ASSERT_TRUE(scan());
    hashes.push_back(sync::short_hash("v" + std::to_string(i) + "!"));
  }
  auto last = item("x/s/rules.md");
  // The oldest hash, that of v0, fell out when the thirteenth came in.
  EXPECT_EQ(last.hist, std::vector<std::string>(hashes.begin() + 1, hashes.end()));
  EXPECT_GT(last.seq, seq);

  // A deletion keeps the history; the same bytes back append their hash again.
  fs::remove(rules);
  ASSERT_TRUE(scan());
  auto gone = item("x/s/rules.md");
  EXPECT_TRUE(gone.gone);
  EXPECT_EQ(gone.h, "");
  EXPECT_EQ(gone.size + gone.mt, 0u);
  EXPECT_EQ(gone.hist, last.hist);
  // A deletion is recorded once; the second scan finds the entry already gone.
  EXPECT_FALSE(scan());
  put(rules, "v12!");
  ASSERT_TRUE(scan());
  auto back = item("x/s/rules.md");
  EXPECT_FALSE(back.gone);
  // The history held v1! to v12!. Appending v12! again makes 13, so v1! drops out and the last two
  // entries are equal.
  EXPECT_EQ(back.hist.size(), 12u);
  EXPECT_EQ(back.hist.back(), sync::short_hash("v12!"));
}

// A file that grows while scans run: every version announced has the size of the bytes its hash was
// taken of, or the other computers would fetch it cut short for ever.
TEST_F(Files, AFileWrittenDuringTheScanIsAnnouncedWithItsOwnSize) {
  const fs::path file = data / "skills/big/blob.bin";
  std::string whole;
  // The bytes shift by one with every block of 4096, so neighbouring blocks differ and a hash
  // taken over a wrong length does not match by chance of repetition.
  for (int i = 0; i < 40 * 1024 * 1024; ++i) whole.push_back(static_cast<char>((i * 31 + i / 4096) & 255));
  put(file, "");
  std::atomic<bool> done = false;
  std::thread writer([&] {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    constexpr std::size_t chunk = std::size_t{256} * 1024;
    // 40 MiB in steps of 256 KiB is exactly 160 writes, so the last one does not reach past the
    // end of whole.
    for (std::size_t at = 0; at < whole.size(); at += chunk) {
      out.write(whole.data() + at, static_cast<std::streamsize>(chunk));
      // Hands the bytes to the file now, so that scans meet it at many sizes.
      out.flush();
    }
    done = true;
  });
  std::vector<sync::Item> seen;
  while (!done) {
    // The answer is not checked, as a pass may find nothing new to record between two writes.
    scan();
    seen.push_back(item("x/s/skills/big/blob.bin"));
  }
  writer.join();
  // One more scan after the writer has ended, which must settle on the full size.
  scan();
  seen.push_back(item("x/s/skills/big/blob.bin"));
  for (const auto& it : seen) {
    // An empty hash means the file had no entry with content yet.
    if (it.h.empty()) continue;
    ASSERT_LE(it.size, whole.size());
    // The writer only appends, so the file at any size n is the first n bytes of whole. That makes
    // each announced version checkable afterwards.
    EXPECT_EQ(it.h, sync::short_hash(std::string_view(whole).substr(0, it.size))) << it.size;
  }
  EXPECT_EQ(seen.back().size, whole.size());
}

TEST_F(Files, AScanWithin8SecondsWaitsUnlessForced) {
  put(data / "rules.md", "one");
  EXPECT_TRUE(sync::scan_changes(*s, false));
  put(data / "schedule.json", "[]");
  // The new file is there, but the call comes too soon after the last scan and returns without
  // recording it.
  EXPECT_FALSE(sync::scan_changes(*s, false));
  // A seq of 0 is that of the default item, so the key is not in the index at all.
  EXPECT_EQ(item("x/s/schedule.json").seq, 0u);
  EXPECT_TRUE(sync::scan_changes(*s, true));
  put(data / "skills/a.md", "a");
  EXPECT_FALSE(sync::scan_changes(*s, false)) << "a forced scan counts as the last one";
}

TEST_F(Files, OnlyFilesSeenGoneAreTakenForDeleted) {
  // The place is the whole folder and carries all its files, so big.bin and secret/x.md can enter
  // the index first.
  add_place("p", true, true, place.path);
  put(data / "skills/keep/a.md", "a");
  put(data / "skills/big.md", "small");
  put(place.path / "big.bin", "small");
  put(place.path / "secret/x.md", "x");
  put(data / "rules.md", "rules");
  ASSERT_TRUE(scan());
  {
    // Two entries without a file here that must not be taken for deletions: one still has to be
    // fetched, the other has a name that sync does not carry.
    std::lock_guard hold(s->index_lock);
    sync::Item away;
    away.away = true;
    away.h = sync::short_hash("far");
    s->index.items["x/s/skills/far.md"] = away;
    sync::Item secret;
    secret.h = "old";
    s->index.items["x/s/skills/api-key.md"] = secret;
  }
  // Past the cap in the data folder the file stops travelling; a synced folder has no cap.
  fs::resize_file(data / "skills/big.md", sync::area_file_cap + 1);
  fs::resize_file(place.path / "big.bin", sync::area_file_cap + 1);
  // A place switched to its rule files only records nothing for the others.
  add_place("p", true, false, place.path);
  ASSERT_TRUE(scan());
  EXPECT_TRUE(item("x/s/skills/big.md").gone);
  EXPECT_FALSE(item("x/f:p/big.bin").gone);
  EXPECT_FALSE(item("x/s/skills/far.md").gone);
  EXPECT_FALSE(item("x/s/skills/api-key.md").gone);
  add_place("p", true, true, place.path);
  ASSERT_TRUE(scan());
  // The place is full again, so the size that went unnoticed meanwhile is taken in now.
  EXPECT_EQ(item("x/f:p/big.bin").size, sync::area_file_cap + 1);

  // The awaited file shows up with the announced bytes: taken in without a new number.
  std::uint64_t far_seq = item("x/s/skills/far.md").seq;
  // The planted bytes are those the awaited entry has the hash of. A different content would be a
  // local change and not the arrival of the file.
  put(data / "skills/far.md", "far");
  EXPECT_FALSE(scan());
  EXPECT_FALSE(item("x/s/skills/far.md").away);
  EXPECT_EQ(item("x/s/skills/far.md").seq, far_seq);

  // An area with no root here (memory switch off, place off or gone) records no deletions.
  auto before = files();
  fs::remove_all(place.path);
  {
    std::lock_guard hold(s->device_list_lock);
    s->device_list.brain = false;
  }
  EXPECT_FALSE(scan());
  EXPECT_EQ(files(), before);
}

// Run as another user than root when the test runs as root, for whom every folder can be listed.
template <class F>
std::string as_plain_user(const std::vector<fs::path>& trees, F&& steps) {
  // Any other user is already bound by folder permissions, so the steps run in this process.
  if (::geteuid() != 0) return steps();
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  // Giving up root cannot be undone, so it happens in a child process. What the steps change in
  // memory stays in the child; files on the disk and the returned text are all that the parent
  // sees.
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    constexpr uid_t nobody = 65534;
    std::string said;
    // The trees are handed over while the child is still root; afterwards it could not change
    // their owner.
    for (const auto& tree : trees) {
      std::error_code ec;
      if (::chown(tree.c_str(), nobody, nobody) != 0) said = "no chown";
      for (const auto& e : fs::recursive_directory_iterator(tree, ec))
        if (::lchown(e.path().c_str(), nobody, nobody) != 0) said = "no chown";
    }
    // The order counts: groups and group id go first, because after setuid the process no longer
    // has the right to change them.
    if (said.empty() && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0))
      said = "no plain user";
    // A failed gtest assertion in the child would be lost with it, so the steps report by
    // returning text, empty when all went well.
    if (said.empty()) said = steps();
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buf[256];
  // read returns 0 only when every write end is closed, so the parent had to close its own copy
  // above or this loop would wait for ever.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return said;
}

// Files that cannot be seen because their folder is closed are not known to be deleted. One real
// deletion in an open folder shows that the same scan still works elsewhere.
TEST_F(Files, AFolderThatCannotBeListedKeepsItsFiles) {
  put(data / "skills/locked/a.md", "a");
  put(data / "skills/open/b.md", "b");
  put(home / ".claude/CLAUDE.md", "c");
  std::string said = as_plain_user({data, home}, [&]() -> std::string {
    // The first scan must put the files into the index, or there would be nothing that could
    // wrongly be marked gone.
    if (!scan()) return "nothing recorded";
    fs::permissions(data / "skills/locked", fs::perms::none);
    fs::permissions(home / ".claude", fs::perms::none);
    fs::remove(data / "skills/open/b.md");
    bool recorded = scan();
    // Access is given back before the checks, which look at the index in memory and not at the
    // folders.
    fs::permissions(data / "skills/locked", fs::perms::owner_all);
    fs::permissions(home / ".claude", fs::perms::owner_all);
    std::string out;
    if (!recorded) out += "the deletion was not recorded; ";
    if (item("x/s/skills/locked/a.md").gone) out += "a file of the locked folder was taken for deleted; ";
    if (item("x/u/.claude/CLAUDE.md").gone) out += "a fixed file under a locked folder was taken for deleted; ";
    if (!item("x/s/skills/open/b.md").gone) out += "the deleted file is not gone; ";
    return out;
  });
  EXPECT_EQ(said, "");
}

TEST(Walk, StopsAtTheLimitAndSaysSo) {
  TempDir root;
  for (int i = 0; i < 5; ++i) put(root.path / "d" / std::to_string(i), "x");
  // Five files with a limit of five are complete and not cut; the flag is set only when the limit
  // leaves something out, as with three.
  for (auto [limit, cut] : {std::pair{5u, false}, std::pair{3u, true}}) {
    std::vector<sync::FoundFile> found;
    sync::WalkGaps gaps;
    sync::walk_folder(root.path, root.path / "d", found, limit, gaps);
    EXPECT_EQ(found.size(), std::min(limit, 5u));
    EXPECT_EQ(gaps.cut, cut);
    // Paths are relative to the first folder given, not to the one walked, so they begin with d/.
    EXPECT_TRUE(found[0].rel.starts_with("d/")) << found[0].rel;
  }
  std::vector<sync::FoundFile> found;
  sync::WalkGaps gaps;
  // A missing folder is no gap: it gives no files, but also nothing that would tell the caller the
  // list is incomplete.
  sync::walk_folder(root.path, root.path / "missing", found, 10, gaps);
  EXPECT_TRUE(found.empty() && gaps.hidden.empty() && !gaps.cut);
}

TEST_F(Files, SettingsTravelExceptThoseThatStayHere) {
  // Of eight settings two travel. Switches of this computer, its folder list, and names such as
  // claude_key and api_token stay behind.
  ASSERT_TRUE(store_write(*s->store, "settings",
                          *parse_json(R"({"layout":"wide","models":["a"],"claude_key":"k","trio":1,"sync":true,)"
                                      R"("remote":true,"folders":[],"api_token":"t"})")));
  ASSERT_TRUE(scan());
  std::vector<std::string> keys;
  for (const auto& [k, v] : s->index.items)
    if (k.starts_with("s/")) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"s/layout", "s/models"}));
  auto layout = item("s/layout");
  EXPECT_EQ(layout.v, json::value("wide"));
  EXPECT_EQ(layout.h, sync::short_hash_text(json::value("wide")));
  EXPECT_FALSE(scan());
  // Writes the whole section anew, so models is missing from it now and not just unchanged.
  ASSERT_TRUE(store_write(*s->store, "settings", *parse_json(R"({"layout":"tall"})")));
  ASSERT_TRUE(scan());
  EXPECT_EQ(item("s/layout").v, json::value("tall"));
  EXPECT_FALSE(item("s/models").gone) << "a setting taken out records nothing";
}

TEST_F(Files, PagesOfChangesCarrySmallCurrentFiles) {
  // The limit for sending a file inside the page is 65,536 bytes; the next file has one byte more
  // and is announced without its data.
  put(data / "skills/exact.md", std::string(65'536, 'a'));
  put(data / "skills/over.md", std::string(65'537, 'b'));
  put(data / "skills/edited.md", "before");
  put(data / "rules.md", "rules");
  put(place.path / ".env", "A=1");
  ASSERT_TRUE(scan());
  // As long as "before", so the size alone would not show that the content has moved on from the
  // recorded hash. Sent along, these bytes would not match the announced h.
  put(data / "skills/edited.md", "after!");
  {
    // Entries are put in by hand under the lock. The .env entry has the right hash of an existing
    // file, so what keeps it out of the page is its name.
    std::lock_guard hold(s->index_lock);
    sync::Item env;
    env.h = sync::short_hash("A=1");
    record_change(*s, "x/f:p/.env", env);
    sync::Item chat;
    chat.v = json::object{{"id", "1"}};
    record_change(*s, "c/1", chat);
    write_index(*s);
  }
  add_place("p", true, true, place.path);
  auto page = sync::serve_changes(*s, 0, 1000);
  std::map<std::string, json::object> got;
  for (const auto& e : page.at("items").as_array()) got[std::string(e.at("k").as_string())] = e.as_object();
  EXPECT_FALSE(got.contains("x/f:p/.env"));
  // next goes up to the last number in the index; if it stopped before the left-out entry, the
  // other side would ask for it again and again.
  EXPECT_EQ(page.at("next"), json::value(s->index.seq)) << "the left-out entry is still covered";
  EXPECT_EQ(got.at("x/s/rules.md").at("data"), json::value(base64_encode("rules")));
  EXPECT_EQ(got.at("x/s/skills/exact.md").at("data"), json::value(base64_encode(std::string(65'536, 'a'))));
  EXPECT_FALSE(got.at("x/s/skills/over.md").contains("data"));
  EXPECT_FALSE(got.at("x/s/skills/edited.md").contains("data"));
  EXPECT_FALSE(got.at("c/1").contains("data"));
  const auto& it = got.at("x/s/rules.md").at("it").as_object();
  // The file's time and the away mark describe this computer's own copy and are not sent.
  EXPECT_FALSE(it.contains("mt") || it.contains("away"));
  EXPECT_EQ(it.at("h"), json::value(sync::short_hash("rules")));
}

TEST_F(Files, PagesFollowTheNumbers) {
  {
    std::lock_guard hold(s->index_lock);
    for (int i = 0; i < 2500; ++i) {
      sync::Item it;
      it.v = i;
      // Keys in another order than their numbers.
      record_change(*s, "s/" + padded(2499 - i, 4), it);
    }
    write_index(*s);
  }
  std::uint64_t since = 0;
  std::vector<std::size_t> sizes;
  std::vector<bool> more;
  std::int64_t expect = 0;
  for (int page = 0; page < 3; ++page) {
    auto answer = sync::serve_changes(*s, since, 1000);
    const auto& items = answer.at("items").as_array();
    sizes.push_back(items.size());
    more.push_back(answer.at("more").as_bool());
    // The counter runs on across pages: values 0 to 2499 must come once each, in order, with no
    // gap at a page's edge.
    for (const auto& e : items) EXPECT_EQ(e.at("it").at("v"), json::value(expect++));
    since = answer.at("next").to_number<std::uint64_t>();
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
  EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(since, s->index.seq);
  // Someone who asks from beyond the last number gets that number back, so the position does not
  // fall behind.
  auto past = sync::serve_changes(*s, s->index.seq + 7, 10);
  EXPECT_EQ(past.at("next"), json::value(s->index.seq + 7));
  // Exactly 500 entries follow number 2000. A full page alone does not mean that more is to come.
  EXPECT_EQ(sync::serve_changes(*s, 2000, 500).at("more"), json::value(false));
}

// Inline files fill a page long before its 1,000 entries: the page is cut by its bytes, and the rest
// comes on the next.
TEST_F(Files, APageStopsShortOfTheLimitTheAskingSideTakes) {
  constexpr int files = 300;
  // 65,533 letters and three digits make 65,536 bytes, the largest size still sent inline. The
  // digits make each content unique, as the letters repeat after 26 files.
  for (int i = 0; i < files; ++i) put(data / ("skills/" + padded(i, 3) + ".bin"), std::string(65'533, static_cast<char>('a' + i % 26)) + padded(i, 3));
  ASSERT_TRUE(scan());
  std::set<std::string> seen;
  std::uint64_t since = 0;
  std::vector<bool> more;
  // At most four rounds, so a more flag that stays true ends in a failed comparison and not in an
  // endless loop.
  for (int page = 0; page < 4 && (more.empty() || more.back()); ++page) {
    auto answer = sync::serve_changes(*s, since, 1000);
    // In Base64 each file takes 87,384 characters, and 300 of them about 26.2 million. That is
    // over the 16 MiB checked here, 16,777,216 bytes, so two pages are needed.
    EXPECT_LT(json::serialize(answer).size(), std::size_t{16} << 20U) << page;
    for (const auto& e : answer.at("items").as_array()) {
      std::string key(e.at("k").as_string());
      EXPECT_TRUE(e.as_object().contains("data")) << key;
      // insert reports false for a key seen before, so an entry sent on both pages is caught.
      EXPECT_TRUE(seen.insert(key).second) << key;
    }
    more.push_back(answer.at("more").as_bool());
    since = answer.at("next").to_number<std::uint64_t>();
  }
  EXPECT_EQ(more, (std::vector<bool>{true, false}));
  EXPECT_EQ(std::ranges::count_if(seen, [](const std::string& k) { return k.ends_with(".bin"); }), files);
}

TEST_F(Files, FilesAreServedInPartsByTheirContent) {
  // Five bytes over 10 MiB, so the last part ends at an uneven size.
  std::string big(10 * 1024 * 1024 + 5, '\0');
  // The pattern repeats every 251 bytes, which divides no power of two; a part taken from a wrong
  // offset therefore changes the final hash.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  put(data / "skills/big.bin", big);
  ASSERT_TRUE(scan());
  std::string h = item("x/s/skills/big.bin").h;
  std::string got;
  int parts = 0;
  while (got.size() < big.size()) {
    // The offset is the number of bytes in hand, so parts join up whatever their length.
    auto part = sync::serve_file(*s, "x/s/skills/big.bin", h, got.size());
    ASSERT_TRUE(part);
    EXPECT_EQ(part->size, big.size());
    // An empty part before the end would keep this loop running for ever.
    ASSERT_FALSE(part->bytes.empty());
    got += part->bytes;
    ++parts;
  }
  EXPECT_EQ(parts, 3);
  EXPECT_EQ(sync::short_hash(got), h);
  // An offset past the end is no error: the answer has no bytes but still names the full size.
  auto end = sync::serve_file(*s, "x/s/skills/big.bin", h, big.size() + 9);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->bytes.empty());
  EXPECT_EQ(end->size, big.size());

  // Renamed: the old key is gone, the content is found under the new one.
  fs::rename(data / "skills/big.bin", data / "skills/moved.bin");
  ASSERT_TRUE(scan());
  ASSERT_TRUE(item("x/s/skills/big.bin").gone);
  // Asked for by the old key, the content is found by its hash. A computer that began fetching
  // before the rename can finish.
  EXPECT_EQ(sync::serve_file(*s, "x/s/skills/big.bin", h, 0)->size, big.size());
  // A hash that nothing here has gets no answer, even though a file with that content once had
  // this key.
  EXPECT_FALSE(sync::serve_file(*s, "x/s/skills/big.bin", "0123", 0));
}

TEST(DeviceName, IsTrimmedCleanedAndCutAt40Characters) {
  std::string astral;
  // Each of these characters takes four bytes, so 40 of them are 160 bytes and still fit: the
  // limit counts characters.
  for (int i = 0; i < 40; ++i) astral += "\xF0\x9F\x98\x80";
  struct Case {
    std::string in, out;
  };
  // Control characters vanish, also the two-byte one U+0085, and wide spaces are trimmed like
  // plain ones. The last row shows the order: trimming comes before the cut, so 39 letters, two
  // spaces and x become 39 letters and one space.
  for (const auto& [in, out] : std::vector<Case>{
           {"  Desk  ", "Desk"},
           {std::string(50, 'n'), std::string(40, 'n')},
           {std::string(41, 'n'), std::string(40, 'n')},
           {astral, astral},
           {"a\tb", "ab"},
           {"a\xC2\x85" "b\x7F" "c", "abc"},
           {"\x01\x02", ""},
           {"   ", ""},
           {"", ""},
           {"\xE2\x80\x83" "Desk top\xE3\x80\x80", "Desk top"},
           {std::string(39, 'n') + "  x", std::string(39, 'n') + " "},
       })
    EXPECT_EQ(sync::device_name_of(in), out) << in;
}

// Adds a running application around the sync of Files, so that the page's commands go through the
// same dispatch as real calls. The runtime and the shell are declared before the handle that is
// built from them.
struct Switches : Files {
  Runtime runtime{1, 1};
  HeadlessShell shell;
  AppHandle handle = std::make_shared<Application>(shell, runtime, false);
  Switches() { handle->registry.put(s); }
  // The arguments must be valid JSON, as the parse result is used unchecked.
  Result<json::value> call(std::string name, const char* args) {
    return test::dispatch_call(handle, std::move(name), *parse_json(args), std::chrono::seconds(10));
  }
  // Whether the loop's next wait ends at once, and the scan it would start is forced.
  bool asked_for_a_pass() {
    // Reading also clears the flag, so each check answers for the commands since the last one.
    bool forced = s->scan_now.exchange(false);
    // One millisecond is enough: a wake already given ends the wait at once, and without one it
    // times out and gives false.
    bool woke = asio::co_spawn(runtime.io(), s->wake.wait(std::chrono::milliseconds(1)), asio::use_future).get();
    return forced && woke;
  }
};

TEST_F(Switches, EachCommandSavesWhatItChangesAndAsksForAPass) {
  // The flag is already set before any command; clearing it here keeps the first check below from
  // passing because of it.
  EXPECT_TRUE(s->scan_now.exchange(false));
  EXPECT_EQ(call("sync_brain", R"({"on":false})"), json::value(nullptr));
  EXPECT_FALSE(sync::parse_devices(read_file(data / "sync/devices.json"))->brain);
  EXPECT_TRUE(asked_for_a_pass());
  EXPECT_EQ(call("sync_brain", R"({"on":false})"), json::value(nullptr));
  EXPECT_TRUE(asked_for_a_pass()) << "the same value still wakes the loop";

  EXPECT_EQ(call("sync_now", "{}"), json::value(nullptr));
  EXPECT_TRUE(asked_for_a_pass());
  // The check before took the request, so a second one finds none.
  EXPECT_FALSE(asked_for_a_pass());

  EXPECT_EQ(call("sync_rename", R"({"name":" Desk\tTop "})"), json::value(nullptr));
  EXPECT_EQ(sync::parse_devices(read_file(data / "sync/devices.json"))->name, "DeskTop");
  // All three are empty once cleaned, which is refused, and the name saved before stays.
  for (const char* bad : {R"({"name":"\u0001\u0002"})", R"({"name":"  "})", R"({"name":""})"})
    EXPECT_EQ(call("sync_rename", bad), Result<json::value>(fail("Give this device a name"))) << bad;
  EXPECT_EQ(sync::this_device(*s).second, "DeskTop");
  EXPECT_FALSE(asked_for_a_pass()) << "a new name goes out with the next greeting";

  EXPECT_EQ(call("sync_busy", R"({"chat":"c1","on":true})"), json::value(nullptr));
  // The chats are kept as a set, so a repeated on adds nothing, and the single off below is enough
  // to end it.
  EXPECT_EQ(call("sync_busy", R"({"chat":"c1","on":true})"), json::value(nullptr));
  EXPECT_EQ(s->busy_here, (std::set<std::string, std::less<>>{"c1"}));
  // Switching off a chat that was not on is answered like any other call.
  EXPECT_EQ(call("sync_busy", R"({"chat":"c2","on":false})"), json::value(nullptr));
  EXPECT_EQ(call("sync_busy", R"({"chat":"c1","on":false})"), json::value(nullptr));
  EXPECT_TRUE(s->busy_here.empty());
}

}  // namespace
}  // namespace corvella
