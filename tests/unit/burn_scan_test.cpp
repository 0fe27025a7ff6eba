// The transcript worker and the usage scan over made-up agent folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <functional>
#include <thread>

#include "burn/keys.h"
#include "burn/scan.h"
#include "burn/seen_file.h"
#include "burn/worker.h"
#include "test_support.h"

using namespace corvella;
using namespace corvella::burn;
using corvella::test::read_file;
using corvella::test::TempDir;
using corvella::test::write_file;
namespace fs = std::filesystem;

namespace {

using corvella::test::utc_stamp;

// Unlike the line makers of the reader tests, this one ends with its line feed, since it is
// written straight into a file. Input is fixed at 10, so an hour's input sum shows how many
// messages were counted in it.
std::string claude_line(std::string_view id, std::uint64_t out, std::int64_t t) {
  return R"({"type":"assistant","timestamp":")" + utc_stamp(t) + R"(","message":{"id":")" + std::string(id) +
         R"(","usage":{"input_tokens":10,"output_tokens":)" + std::to_string(out) + "}}}\n";
}

// A file needs a different total on each line that should make a row, as a repeated total makes
// none. The limits are raw JSON and the key is left out when they are empty.
std::string codex_line(std::int64_t t, int total, std::string_view limits = "") {
  std::string line = R"({"timestamp":")" + utc_stamp(t) + R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":)" +
                     std::to_string(total) + R"(},"last_token_usage":{"input_tokens":20,"cached_input_tokens":5,"output_tokens":3}})";
  if (!limits.empty()) line += R"(,"rate_limits":)" + std::string(limits);
  return line + "}}\n";
}

// The tests build their times from the real clock, because the scan measures the week and the age
// of files against its own reading of it.
std::int64_t now() { return std::time(nullptr); }

// Opening in append mode keeps the bytes already there, so the file grows as a transcript does
// while its program still runs.
void append(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::app | std::ios::binary) << bytes;
}

// Sets the access time and the write time alike, to the nanosecond, and acts on a link itself and
// not on its target. The assertion leaves just this helper, so a failed call does not end the test
// that made it.
void set_mtime(const fs::path& p, std::int64_t seconds, long nanos = 0) {
  struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// One worker pass over one file, as the scan runs it.
Seen pass(const fs::path& file, Seen before, Agent agent = Agent::claude, std::int64_t cutoff = 0,
          std::size_t cap = max_line_bytes) {
  // The job holds a single file together with what an earlier pass knew of it, and the worker runs
  // on the calling thread until the pending list is empty. The default cutoff of 0 keeps rows of
  // any age after 1970.
  ScanJob job;
  job.agent = agent;
  job.cutoff = cutoff;
  job.line_cap = cap;
  job.pending.emplace_back(file, std::move(before));
  transcript_worker(job);
  EXPECT_EQ(job.finished.size(), 1u);
  // A job that finished nothing has already failed the check above. Handing back an empty Seen
  // avoids indexing an empty list.
  return job.finished.empty() ? Seen{} : job.finished[0].second;
}

// The agents' home and the program's data folder are two separate temporary folders. One cache
// serves the scans of a test, which lets a second scan skip files that did not change. The store
// and the path of burn.json are built from data, so data has to be declared before them.
struct Scan : ::testing::Test {
  TempDir home, data;
  SeenCache cache;
  Store store{data.path};
  fs::path burn_json = data.path / "burn.json";

  // Makes the folders on the way but not the file, which the caller writes.
  fs::path claude_file(const fs::path& rel) {
    fs::path p = home.path / ".claude/projects" / rel;
    fs::create_directories(p.parent_path());
    return p;
  }
  ScanResult scan(std::string_view kind, std::vector<LimitSample> samples = {}) {
    return scan_cli_usage(cache, kind, home.path, store, std::move(samples));
  }
  std::uint64_t out_sum(const ScanResult& r) {
    std::uint64_t sum = 0;
    for (const auto& h : r.hours) sum += h.out;
    return sum;
  }
};

}  // namespace

// A line counts once its line feed is there. The position kept in to stops in front of an
// unfinished line, so the next pass reads that line whole from its beginning and not from the
// middle.
TEST(BurnWorker, UnfinishedLastLineIsReadOnceItEnds) {
  TempDir dir;
  const fs::path f = dir.path / "t.jsonl";
  const std::int64_t t = now();
  const std::string first = claude_line("a", 5, t), second = claude_line("b", 7, t);
  write_file(f, first + second.substr(0, 20));
  Seen seen = pass(f, {});
  // The 20 bytes of the second line are in the file but not counted as read.
  EXPECT_EQ(seen.to, first.size());
  ASSERT_EQ(seen.rows.size(), 1u);
  append(f, second.substr(20));
  seen = pass(f, seen);
  EXPECT_EQ(seen.to, first.size() + second.size());
  ASSERT_EQ(seen.rows.size(), 2u);
  EXPECT_EQ(seen.rows[1].out, 7u);
  // A pass that starts at the end of the file must hand back exactly what it was given, or rows
  // would grow with each scan.
  EXPECT_EQ(pass(f, seen), seen);  // nothing new: nothing counted twice
}

// The one sign of a rewritten file is a size below the position already read. A file that was
// replaced and is longer looks the same as one that grew, and the second half of the test holds
// that behaviour in place.
TEST(BurnWorker, AShorterFileStartsOverALongerOneReadsOn) {
  TempDir dir;
  const fs::path f = dir.path / "t.jsonl";
  const std::int64_t t = now();
  write_file(f, codex_line(t, 100) + codex_line(t, 200, R"({"secondary":{"window_minutes":10080,"used_percent":5,"resets_at":9}})"));
  Seen seen = pass(f, {}, Agent::codex);
  ASSERT_EQ(seen.rows.size(), 2u);
  EXPECT_EQ(seen.marks.size(), 1u);
  EXPECT_EQ(seen.total, 200u);
  // Rewritten shorter: rows, marks and total go, and it is read from the start.
  write_file(f, codex_line(t, 100));
  // The total has to go with the rows. Had 200 been kept, the state would no longer belong to the
  // file's content.
  Seen again = pass(f, seen, Agent::codex);
  EXPECT_EQ(again.rows.size(), 1u);
  EXPECT_TRUE(again.marks.empty());
  EXPECT_EQ(again.total, 100u);
  // Replaced by another, longer file: read on from where the last pass stopped, unnoticed.
  const std::string other = codex_line(t, 107) + codex_line(t, 108) + codex_line(t, 109);
  write_file(f, other);
  Seen on = pass(f, again, Agent::codex);
  EXPECT_EQ(on.to, other.size());
  // The totals have three digits and the stamps are equal, so the old position falls exactly on
  // the start of the second line. The line with 107 is missed, while 108 and 109 join the one row
  // from before.
  EXPECT_EQ(on.rows.size(), 1u + 2u);
}

// The cap limits how long a line may be to be read, not how far a pass gets. The long line has
// 3000 + 9 + 1 = 3010 bytes against a cap of 1024, and 2500 of them are there in the first pass.
TEST(BurnWorker, ALineOverTheCapIsPassedOverOnceItEnds) {
  TempDir dir;
  const fs::path f = dir.path / "t.jsonl";
  const std::int64_t t = now();
  const std::string a = claude_line("a", 1, t), huge = std::string(3000, 'x') + R"("usage":{)" + "\n", b = claude_line("b", 2, t);
  write_file(f, a + huge.substr(0, 2500));
  Seen seen = pass(f, {}, Agent::claude, 0, 1024);
  EXPECT_EQ(seen.to, a.size());  // the long line may still grow: stop in front of it
  append(f, huge.substr(2500) + b);
  seen = pass(f, seen, Agent::claude, 0, 1024);
  // Once its line feed is there, the long line counts towards the position though it gives no row.
  // Otherwise each later pass would stop in front of it and never reach the line behind it.
  EXPECT_EQ(seen.to, a.size() + huge.size() + b.size());
  ASSERT_EQ(seen.rows.size(), 2u);
  EXPECT_EQ(seen.rows[1].out, 2u);
  // A line of exactly the cap, line feed included, is still read.
  write_file(f, b);
  // An empty Seen starts at position 0, and the cap equals the size of the one line, so this is
  // the longest line still accepted.
  EXPECT_EQ(pass(f, {}, Agent::claude, 0, b.size()).rows.size(), 1u);
}

// The cutoff applies to the rows handed in as well as to those just read. With it at t - 50, the
// rows at t - 500 and t - 100 go and those at t - 10 and t stay, the older ones in front.
TEST(BurnWorker, RowsBeforeTheCutoffGoMarksStay) {
  TempDir dir;
  const fs::path f = dir.path / "t.jsonl";
  const std::int64_t t = now();
  write_file(f, codex_line(t - 100, 1, R"({"primary":{"window_minutes":10080,"used_percent":5,"resets_at":9}})") + codex_line(t, 2));
  Seen earlier;
  earlier.rows.push_back({1, t - 500, 1, 1, 1});  // from an earlier pass
  earlier.rows.push_back({2, t - 10, 1, 1, 1});
  // The earlier Seen still has position 0, so the file is read from its start.
  Seen seen = pass(f, earlier, Agent::codex, t - 50);
  ASSERT_EQ(seen.rows.size(), 2u);
  EXPECT_EQ(seen.rows[0].key, 2u);
  EXPECT_EQ(seen.rows[1].t, t);
  // The mark was on the line from t - 100, whose row was dropped.
  EXPECT_EQ(seen.marks.size(), 1u);
}

// The three entries are a missing file, a link to a readable transcript and a folder. None may
// appear in finished, since an empty result there would look like a transcript that was read and
// held nothing.
TEST(BurnWorker, FilesThatCannotBeReadHandBackNothing) {
  TempDir dir;
  write_file(dir.path / "real.jsonl", claude_line("a", 1, now()));
  fs::create_symlink(dir.path / "real.jsonl", dir.path / "link.jsonl");
  ScanJob job;
  job.pending.emplace_back(dir.path / "gone.jsonl", Seen{});
  job.pending.emplace_back(dir.path / "link.jsonl", Seen{});
  job.pending.emplace_back(dir.path, Seen{});
  // Three workers draw from the same job at once, so this also runs the sharing of its two lists.
  std::vector<std::jthread> workers;
  for (int i = 0; i < 3; ++i) workers.emplace_back([&] { transcript_worker(job); });
  // Destroying a jthread joins it. The workers must have ended before finished is looked at
  // without a lock.
  workers.clear();
  EXPECT_TRUE(job.finished.empty());
}

// Rows are gathered into hours across files, and a key already counted is passed over. The time
// two seconds inside the week leaves room for the scan to read the clock a little later than the
// test did; the one a second beyond the week is out either way.
TEST_F(Scan, CountsTheWeekPerHourEachKeyOnce) {
  const std::int64_t t = now();
  // Whole-number division cuts down to the start of the hour: 7250 / 3600 * 3600 is 7200.
  const std::int64_t hour = t / 3600 * 3600;
  write_file(claude_file("p/a.jsonl"), claude_line("m1", 5, hour) + claude_line("m2", 7, hour + 10) +
                                           claude_line("old", 100, t - week_seconds - 1) +
                                           claude_line("edge", 11, t - week_seconds + 2));
  // The same message logged in a second file counts once.
  write_file(claude_file("q/b.jsonl"), claude_line("m1", 5, hour) + claude_line("next", 3, hour + 3600));
  ScanResult r = scan("claude");
  EXPECT_GE(r.now, t);
  EXPECT_EQ(r.files_read, 2u);
  // The three hours are that of the edge row, the present one and the next one. The checks below
  // index from both ends, so they need this first.
  ASSERT_GE(r.hours.size(), 3u);
  EXPECT_EQ(r.hours.front().hour, (t - week_seconds + 2) / 3600 * 3600);
  EXPECT_EQ(r.hours.front().out, 11u);
  const auto& this_hour = r.hours[r.hours.size() - 2];
  // Two messages of 10 in and 5 + 7 out. A second counting of m1 would show as 30 and 17.
  EXPECT_EQ(this_hour, (HourSums{hour, 20, 12, 0}));
  EXPECT_EQ(r.hours.back(), (HourSums{hour + 3600, 10, 3, 0}));  // a time ahead of the clock counts too
  EXPECT_TRUE(std::ranges::is_sorted(r.hours, {}, &HourSums::hour));

  // Nothing changed: the next scan reads no file, and answers the same.
  ScanResult again = scan("claude");
  // The answer then comes from what the cache kept of both files, which is why the hours must
  // still be equal.
  EXPECT_EQ(again.files_read, 0u);
  EXPECT_EQ(again.hours, r.hours);
}

// Claude transcripts are found under up to eight folders and Codex sessions under up to five, each
// with one file just beyond the limit. The ending is matched with its case, and a file named just
// .jsonl has no stem before it and is passed over.
TEST_F(Scan, FolderDepthsExtensionsAndLinks) {
  const std::int64_t t = now();
  // Every file gets one valid, recent line, so a file missing from the result was left out for its
  // place or its name and not for its content.
  auto put = [&](const fs::path& p, std::string_view id) {
    fs::create_directories(p.parent_path());
    write_file(p, claude_line(id, 1, t));
  };
  const fs::path claude = home.path / ".claude/projects";
  put(claude / "1/2/3/4/5/6/7/8/deep.jsonl", "eight");
  put(claude / "1/2/3/4/5/6/7/8/9/deeper.jsonl", "nine");
  put(claude / "x.JSONL", "caps");
  put(claude / "x.jsonl.bak", "bak");
  put(claude / ".jsonl", "bare");
  put(claude / "a.b.jsonl", "dots");
  // Linked transcripts and folders are not followed, and a loop of links ends.
  TempDir outside;
  put(outside.path / "elsewhere.jsonl", "outside");
  fs::create_directory_symlink(outside.path, claude / "linked");
  fs::create_symlink(outside.path / "elsewhere.jsonl", claude / "file-link.jsonl");
  fs::create_directory_symlink(claude, claude / "1" / "loop");
  const fs::path codex = home.path / ".codex";
  put(codex / "sessions/1/2/3/4/5/five.jsonl", "c5");
  put(codex / "sessions/1/2/3/4/5/6/six.jsonl", "c6");
  put(codex / "archived_sessions/old.jsonl", "c-archived");

  scan("claude");
  scan("codex");
  std::vector<std::string> names;
  // The map is keyed by path and holds an entry for each file that was read. Both scans share the
  // cache, so it lists the files of both agents.
  for (const auto& [path, seen] : *cache.map) names.push_back(fs::path(path).filename().string());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"a.b.jsonl", "deep.jsonl", "five.jsonl", "old.jsonl"}));
}

// Below each entry of the brain folder one fixed path is looked up, so no walk through its folders
// is needed. An entry without that file, a plain file and a linked folder each count as nothing
// and must not end the scan.
TEST_F(Scan, GeminiBrainEntriesNeedTheirTranscript) {
  const fs::path brain = home.path / ".gemini/antigravity-cli/brain";
  const std::string line = R"({"created_at":")" + utc_stamp(now()) + R"(","output_tokens":4,"step_index":1})" + "\n";
  fs::create_directories(brain / "a/.system_generated/logs");
  write_file(brain / "a/.system_generated/logs/transcript_full.jsonl", line);
  fs::create_directories(brain / "b/.system_generated");  // no transcript yet
  write_file(brain / "plain-file", line);
  TempDir outside;
  fs::create_directories(outside.path / ".system_generated/logs");
  write_file(outside.path / ".system_generated/logs/transcript_full.jsonl", line);
  fs::create_directory_symlink(outside.path, brain / "linked");
  ScanResult r = scan("gemini");
  EXPECT_EQ(r.files_read, 1u);
  ASSERT_EQ(cache.map->size(), 1u);
  // The full path is compared because the linked folder holds a file of the same name.
  EXPECT_EQ(cache.map->begin()->first, (brain / "a/.system_generated/logs/transcript_full.jsonl").string());
  EXPECT_EQ(out_sum(r), 4u);
}

// An entry lives as long as its file is there and was written within eight days. Entries that fall
// out must leave burn.json too, or the next run would load them again.
TEST_F(Scan, OldAndGoneFilesLeaveTheMapAndBurnJson) {
  const std::int64_t t = now();
  const fs::path kept = claude_file("kept.jsonl"), stale = claude_file("stale.jsonl"), gone = claude_file("gone.jsonl"),
                 empty = claude_file("empty.jsonl");
  write_file(kept, claude_line("k", 1, t));
  write_file(stale, claude_line("s", 1, t));
  write_file(gone, claude_line("g", 1, t));
  write_file(empty, "");
  fs::create_directories(home.path / ".codex/sessions");
  const fs::path codex_file = home.path / ".codex/sessions/c.jsonl";
  write_file(codex_file, codex_line(t, 1));
  scan("claude");
  scan("codex");
  // Three Claude files and the Codex file.
  EXPECT_EQ(cache.map->size(), 4u);  // the empty file was not read and has no entry
  EXPECT_FALSE(cache.map->contains(empty.string()));

  // Written exactly eight days ago, to the tick: too old. A Claude scan also drops the Codex entry.
  struct timespec clock {};
  ::clock_gettime(CLOCK_REALTIME, &clock);
  set_mtime(stale, clock.tv_sec - eight_days_seconds, clock.tv_nsec);
  set_mtime(codex_file, clock.tv_sec - eight_days_seconds - 1);
  fs::remove(gone);
  scan("claude");
  // The stale file went for its age and the removed one because it is gone, although nothing in
  // their content changed.
  ASSERT_EQ(cache.map->size(), 1u);
  EXPECT_TRUE(cache.map->contains(kept.string()));
  // What is on disk reads back as the map in memory, so a new run starts from the same state.
  EXPECT_EQ(parse_seen_map(read_file(burn_json)), *cache.map);
}

// Marks are kept with the file's entry, so they reach the samples even when the file is not opened
// again. A scan that took them just from files it read would lose them the second time.
TEST_F(Scan, MarksOfFilesNotReadAgainStayAmongTheSamples) {
  const std::int64_t t = now();
  fs::create_directories(home.path / ".codex/sessions");
  write_file(home.path / ".codex/sessions/c.jsonl",
             codex_line(t, 1, R"({"secondary":{"window_minutes":10080,"used_percent":30,"resets_at":500}})"));
  const std::vector<LimitSample> given = {{1, 2.5, 3}};
  ScanResult first = scan("codex", given);
  ScanResult second = scan("codex", given);
  EXPECT_EQ(second.files_read, 0u);
  // The samples handed in come first and keep their values, and the marks found in transcripts
  // follow.
  const std::vector<LimitSample> want = {{1, 2.5, 3}, {t, 30, 500}};
  EXPECT_EQ(first.samples, want);
  EXPECT_EQ(second.samples, want);
  // A Claude scan gathers no Codex marks.
  EXPECT_EQ(scan("claude").samples, std::vector<LimitSample>{});
}

// A burn.json that cannot be read whole is not used in part. The scan reads the transcripts again
// and arrives at the same file, byte for byte.
TEST_F(Scan, ADamagedBurnJsonCountsAsEmptyAndIsWrittenAnew) {
  const std::int64_t t = now();
  const fs::path f = claude_file("a.jsonl");
  write_file(f, claude_line("a", 6, t));
  scan("claude");
  const std::string good = read_file(burn_json);
  // An empty map would make the comparisons below pass without showing anything.
  ASSERT_NE(good, "{}");
  const std::string damaged[] = {
      good.substr(0, good.size() - 3),                                    // cut off
      good + " x",                                                        // trailing bytes
      R"({")" + f.string() + R"(":{"to":1,"total":0,"rows":[]}})",        // no marks
      R"({")" + f.string() + R"(":{"to":1.0,"total":0,"rows":[],"marks":[]}})",
      R"({")" + f.string() + R"(":{"to":1,"total":0,"rows":[[1,2,3,4]],"marks":[]}})",
      R"({")" + f.string() + R"(":[1,0,[]]})",
      "[]",
  };
  for (const auto& text : damaged) {
    write_file(burn_json, text);
    // An empty cache makes the scan load burn.json, where the fixture's own cache would have
    // answered from memory.
    SeenCache fresh;  // a new run of the program
    Store run{data.path};
    ScanResult r = scan_cli_usage(fresh, "claude", home.path, run, {});
    // The one transcript has to be read again, since its entry was lost with the damaged file.
    EXPECT_EQ(r.files_read, 1u) << text;
    EXPECT_EQ(out_sum(r), 6u) << text;
    EXPECT_EQ(read_file(burn_json), good) << text;
    // The damaged bytes were copied aside before they were written over, as the store does for its files.
    std::size_t copies = 0;
    for (const auto& e : fs::directory_iterator(data.path))
      copies += e.path().filename().native().starts_with("burn damaged ") && read_file(e.path()) == text;
    // The folder also gathers the copies of the earlier rounds. Comparing the content as well as
    // the name finds the one that belongs to this text.
    EXPECT_EQ(copies, 1u) << text;
  }
  // Both forms of an entry, white space around the object and a repeated name (the later wins) read.
  write_file(burn_json, " {\"" + f.string() + "\":[0,0,[],[]],\"" + f.string() + "\":" + good.substr(good.find(":{") + 1, good.size() - good.find(":{") - 2) + "} \n");
  SeenCache fresh;
  Store run{data.path};
  // Had the first of the two entries won, with position 0 and no rows, the transcript would have
  // been read again. Zero files read shows that the later, complete entry was used.
  EXPECT_EQ(scan_cli_usage(fresh, "claude", home.path, run, {}).files_read, 0u);
}

// Opening a FIFO for reading normally waits until somebody writes to it, which would hold the scan
// up for ever. The time limit turns such a wait into a failed test.
TEST_F(Scan, ABurnJsonThatIsNoPlainFileIsNeitherWaitedOnNorWrittenOver) {
  const fs::path f = claude_file("a.jsonl");
  write_file(f, claude_line("a", 6, now()));
  struct Stand {
    const char* what;
    std::function<void()> make;
    std::function<bool()> still_there;
  };
  const Stand stands[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(burn_json.c_str(), 0600), 0); }, [&] { return fs::is_fifo(burn_json); }},
      {"a folder", [&] { fs::create_directories(burn_json / "inside"); },
       [&] { return fs::is_directory(burn_json / "inside"); }},
  };
  for (const auto& stand : stands) {
    SCOPED_TRACE(stand.what);
    // Clears what the round before left behind, since the next stand needs the name free.
    fs::remove_all(burn_json);
    stand.make();
    SeenCache fresh;
    Store run{data.path};
    // The first scan and every later one answer.
    for (int i = 0; i < 2; ++i) {
      ScanResult r = test::within_seconds([&] { return scan_cli_usage(fresh, "claude", home.path, run, {}); });
      // The count comes from the transcript, so it is right even though nothing could be loaded or
      // saved.
      EXPECT_EQ(out_sum(r), 6u);
    }
    EXPECT_TRUE(stand.still_there());
  }
}

// The values sit at the ends of their ranges: the largest key below 2^53, the largest 64-bit
// count, and a time and a reset time below zero. The first name has quotes and a blank, so it has
// to be escaped, and the second entry is empty.
TEST(BurnSeenFile, WritesWhatItReads) {
  SeenMap map;
  map["/h/.codex/a \"q\".jsonl"] = Seen{99, 1234, {{7, -5, 1, 2, 3}, {(1ull << 53) - 1, 9, 0, 0, 18446744073709551615ull}}, {{1, 42, 2}, {3, 0.5, -4}}};
  map["/h/\xef\xbf\xbd.jsonl"] = Seen{};
  const std::string text = seen_map_text(map);
  EXPECT_EQ(parse_seen_map(text), map);
  EXPECT_NE(text.find(R"([1,42.0,2])"), std::string::npos);  // a percent stays a floating-point number
  EXPECT_EQ(std::ranges::count(text, ' '), 1);  // compact: the only blank is the one in the name
}
