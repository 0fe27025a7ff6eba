/*
 * Checks how files are replaced: the new content goes to a temporary file beside the target and is
 * then moved into place, so a reader finds the old or the new content whole. Most cases run a
 * writer on a real file, then check content, mode and the complete folder listing, which shows a
 * temporary file left behind. Hooks for renaming, moving and sleeping stand in for the system
 * where an error or a race has to happen on cue; they are global and must be reset after use.
 * Further tests cover the path locks, the hash in temporary names and flushing descriptors
 * together.
 */
#include "util/safe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "helper_support.h"
#include "test_support.h"


namespace corvella::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;

using Writer = WriteResult (*)(const fs::path&, std::string_view);
struct NamedWriter {
  const char* name;
  Writer write;
};
// The first writer gives new files mode 0600, the second leaves the mode to the umask. A test here
// picks them by index, so their order matters.
const NamedWriter kWriters[] = {{"own", write_file_atomic}, {"user", write_user_file_atomic}};

// Clears the hooks in its destructor, so that they are also gone when a failed ASSERT leaves the
// test early. The hooks hold references to local variables, so it must be declared before they are
// set.
struct SeamsReset {
  ~SeamsReset() { set_safe_write_seams_for_test({}); }
};

// Uses lstat, so for a link it gives the mode of the link itself. The mask keeps the setuid,
// setgid and sticky bits besides the permissions.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The umask can only be read by setting it, so it is zero for a moment. It belongs to the whole
// process: a file made by another thread in between would get too wide a mode.
mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Sorted, because the order of a folder listing is unspecified. Hidden names are included, and the
// temporary files start with a dot.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sixteen digits and the closing zero fit in 17 bytes. Leading zeros are left out, so 10 gives
// "a".
std::string hex(std::uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
  return text;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SafeWrite, NewFileInMissingFoldersGetsContentAndLeavesNoTemp) {
  const mode_t umask_now = current_umask();
  // A mode of 0666 with a umask of 022, for example, gives 0644 for the second writer. The first
  // must give 0600 whatever the umask is.
  const struct {
    NamedWriter writer;
    mode_t mode;
  } cases[] = {{kWriters[0], 0600}, {kWriters[1], static_cast<mode_t>(0666 & ~umask_now)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writer.name);
    TempDir dir;
    const fs::path target = dir.path / "a" / "b" / "c" / "settings.json";
    ASSERT_TRUE(c.writer.write(target, "{\"x\":1}"));
    EXPECT_EQ(read_file(target), "{\"x\":1}");
    EXPECT_EQ(mode_of(target), c.mode);
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"settings.json"});
  }
}

TEST(SafeWrite, OverwriteKeepsModeAndExtendedAttributes) {
  for (const auto& writer : kWriters) {
    SCOPED_TRACE(writer.name);
    TempDir dir;
    const fs::path target = dir.path / "notes.txt";
    // The old text is longer on purpose: writing over it in place without cutting it off would
    // leave its tail behind "new".
    write_file(target, "old content that is longer than the new");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    // Not every file system takes user attributes. Where setting one fails, that part of the check
    // is skipped.
    const bool xattrs = ::setxattr(target.c_str(), "user.corvella.tag", "kept", 4, 0) == 0;
    // Only root can hand a file to someone else, and only then is there an owner to lose.
    const bool chowned = ::geteuid() == 0 && ::chown(target.c_str(), 4321, 4322) == 0;

    ASSERT_TRUE(writer.write(target, "new"));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), 0640u);
    if (chowned) {
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 4321u);
      EXPECT_EQ(st.st_gid, 4322u);
    }
    if (xattrs) {
      // The stored value has four bytes and no closing zero; the zeroed buffer supplies it for the
      // string comparison.
      char value[16] = {};
      EXPECT_EQ(::getxattr(target.c_str(), "user.corvella.tag", value, sizeof value), 4);
      EXPECT_STREQ(value, "kept");
    }
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"notes.txt"});
  }
}

TEST(SafeWrite, TempNames) {
  const struct {
    const char* label;
    std::string name;
    std::string kept;    // the stem, or its first 40 characters when shortened
    std::string folded;  // the lower-cased name the hash is taken over, for shortened rows
  } cases[] = {
      {"short", "settings.json", "settings.json", ""},
      {"60 bytes kept whole", std::string(60, 'a'), std::string(60, 'a'), ""},
      {"61 bytes shortened", std::string(61, 'A'), std::string(40, 'A'), std::string(61, 'a')},
      {"measured in bytes", repeat("é", 31), repeat("é", 31), repeat("é", 31)},
      {"cut after 40 characters", repeat("É", 45), repeat("É", 40), repeat("é", 45)},
      {"cyrillic folds", repeat("Ж", 31), repeat("Ж", 31), repeat("ж", 31)},
      {"invalid bytes replaced", "bad\xff\xc3name\xed\xa0\x80", "bad\uFFFD\uFFFDname\uFFFD\uFFFD\uFFFD", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string stem = c.kept;
    if (!c.folded.empty()) stem += "-" + hex(siphash(c.folded + "\xff", 0, 0, 1, 3));
    EXPECT_EQ(temp_path_for(fs::path("dir/sub") / c.name),
              fs::path("dir/sub") / ("." + stem + ".corvella-new"));
  }

  // The hash ignores letter case, so only the kept characters tell these apart.
  const std::string upper = temp_path_for(repeat("AbC", 21)).string();
  const std::string lower = temp_path_for(repeat("abc", 21)).string();
  EXPECT_NE(upper, lower);
  EXPECT_EQ(upper.substr(upper.rfind('-')), lower.substr(lower.rfind('-')));
  // Both names keep the same first 40 characters, so only the hash can tell them apart.
  EXPECT_NE(temp_path_for(repeat("abc", 21)), temp_path_for(repeat("abc", 21) + "d"));
}

TEST(SafeWrite, SipHashReferenceVectors) {
  std::string key, message;
  for (int i = 0; i < 16; ++i) key += static_cast<char>(i);
  for (int i = 0; i < 15; ++i) message += static_cast<char>(i);
  // The key bytes 0 to 15 read as two little-endian numbers, as SipHash takes them.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  const struct {
    std::size_t length;
    std::uint64_t expected;
  } cases[] = {{0, 0x726fdb47dd0e0e31ULL}, {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL}};
  // The lengths cover an empty message, exactly one eight-byte block, and a block with seven bytes
  // left over. This uses 2 and 4 rounds, while the temporary names use 1 and 3.
  for (const auto& c : cases) {
    EXPECT_EQ(siphash(std::string_view(message).substr(0, c.length), k0, k1, 2, 4), c.expected) << c.length;
  }
}

// In the link case, opening the temporary path without removing it first would follow the link and
// overwrite outside.txt.
TEST(SafeWrite, StaleTempIsRemovedNeverFollowed) {
  for (const bool plant_link : {false, true}) {
    SCOPED_TRACE(plant_link ? "symlink" : "file");
    TempDir dir;
    const fs::path target = dir.path / "data" / "store.json";
    fs::create_directories(target.parent_path());
    const fs::path outside = dir.path / "outside.txt";
    write_file(outside, "not yours");
    if (plant_link)
      fs::create_symlink(outside, temp_path_for(target));
    else
      write_file(temp_path_for(target), "left over from a crash");

    ASSERT_TRUE(write_file_atomic(target, "fresh"));
    EXPECT_EQ(read_file(target), "fresh");
    EXPECT_EQ(read_file(outside), "not yours");
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"store.json"});
  }
}

// A busy target is tried again after each pause of 30 ms, at most ten times. Other errors end the
// write at the first attempt, since waiting would not help.
TEST(SafeWrite, ReplaceRetriesOnlyWhileTheTargetIsBusy) {
  const struct {
    const char* label;
    int error;
    int failures;  // attempts that fail before the real rename runs
    bool succeeds;
    int sleeps;
  } cases[] = {
      {"busy three times", EBUSY, 3, true, 3},        {"always busy", EBUSY, INT_MAX, false, 10},
      {"text file busy once", ETXTBSY, 1, true, 1},   {"folder gone", ENOENT, INT_MAX, false, 0},
      {"denied is final", EACCES, INT_MAX, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path target = dir.path / "store.json";
    write_file(target, "old");
    SeamsReset reset;
    int attempts = 0;
    std::vector<std::chrono::milliseconds> sleeps;
    // Fetched before the hooks are set, so that the hook can still carry out the real rename.
    const auto real = default_safe_write_seams();
    set_safe_write_seams_for_test({
        .rename =
            [&](int folder, const char* from, const char* to) {
              // With three failures, attempts one to three return the error and the fourth runs
              // the real rename, which makes three pauses. INT_MAX is never reached, so those rows
              // fail for good.
              if (++attempts <= c.failures) {
                errno = c.error;
                return -1;
              }
              return real.rename(folder, from, to);
            },
        .move_no_replace = nullptr,
        .sleep = [&](std::chrono::milliseconds pause) { sleeps.push_back(pause); },
    });

    const WriteResult result = write_file_atomic(target, "new");
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(c.sleeps, 30ms));
    // The temporary file must be gone after a failed write too, not only after a successful one.
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"store.json"});
    if (c.succeeds) {
      EXPECT_TRUE(result);
      EXPECT_EQ(read_file(target), "new");
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(result.error().code, c.error);
    EXPECT_EQ(result.error().kind, error_kind_from_errno(c.error));
    const std::string system_text = os_error(c.error).text;
    if (c.sleeps > 0) {
      // The first attempt and ten repeats make eleven.
      EXPECT_EQ(attempts, 11);
      EXPECT_EQ(result.error().text, "another program may have the file open (" + system_text + ")");
    } else {
      EXPECT_EQ(attempts, 1);
      EXPECT_EQ(result.error().text, system_text);
    }
  }
}

// Replacing a file by a rename needs write permission on the folder, not on the file. The system
// would let this one through, so the writer has to look at the mode itself.
TEST(SafeUserWrite, ReadOnlyFileIsRefusedUntouched) {
  TempDir dir;
  const fs::path target = dir.path / "readme.md";
  write_file(target, "mine");
  ASSERT_EQ(::chmod(target.c_str(), 0444), 0);

  const WriteResult result = write_user_file_atomic(target, "theirs");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::PermissionDenied);
  // The refusal is the writer's own decision, so it carries no system error number.
  EXPECT_EQ(result.error().code, 0);
  EXPECT_EQ(result.error().text, "the file is read-only");
  EXPECT_EQ(read_file(target), "mine");
  EXPECT_EQ(mode_of(target), 0444u);
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"readme.md"});
}

TEST(SafeUserWrite, NewFileNeverOverwritesOneThatAppearedMeanwhile) {
  TempDir dir;
  const fs::path target = dir.path / "draft.txt";
  SeamsReset reset;
  const auto real = default_safe_write_seams();
  set_safe_write_seams_for_test({
      .rename = nullptr,
      .move_no_replace =
          [&](int folder, const char* from, const char* to) {
            // Runs at the last moment before the move, when the writer has already found no file
            // there. The real move that follows must then fail with EEXIST instead of replacing
            // the new file.
            write_file(dir.path / to, "written by someone else");
            return real.move_no_replace(folder, from, to);
          },
      .sleep = nullptr,
  });

  const WriteResult result = write_user_file_atomic(target, "agent draft");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::AlreadyExists);
  EXPECT_EQ(result.error().code, EEXIST);
  EXPECT_EQ(read_file(target), "written by someone else");
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"draft.txt"});
}

// The link and its file lie in different folders and the link is relative, so it has to be
// resolved from its own folder. Checking both folders shows that no temporary file stayed in
// either.
TEST(SafeUserWrite, SymlinkSurvivesAndItsFileGetsTheContent) {
  TempDir dir;
  const fs::path real = dir.path / "real" / "data.txt";
  const fs::path link = dir.path / "links" / "data.txt";
  fs::create_directories(real.parent_path());
  fs::create_directories(link.parent_path());
  write_file(real, "before");
  ASSERT_EQ(::chmod(real.c_str(), 0604), 0);
  fs::create_symlink("../real/data.txt", link);

  ASSERT_TRUE(write_user_file_atomic(link, "after"));
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "../real/data.txt");
  EXPECT_EQ(read_file(real), "after");
  EXPECT_EQ(mode_of(real), 0604u);
  EXPECT_EQ(names_in(real.parent_path()), std::vector<std::string>{"data.txt"});
  EXPECT_EQ(names_in(link.parent_path()), std::vector<std::string>{"data.txt"});
}

TEST(FileLocks, SpellingsOfOnePathTakeTurns) {
  // The same path with doubled and trailing slashes, backslashes, other letter case and a "."
  // part. All four must lead to one lock.
  const char* spellings[] = {"locks/x/y", "locks//x/y/", "LOCKS\\x\\Y", "locks/./x/y"};
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (const char* spelling : spellings) {
    threads.emplace_back([&, spelling] {
      for (int round = 0; round < 10; ++round) {
        FileLock lock = lock_file_path(spelling);
        const int now = ++inside;
        int seen = most.load();
        // Raises the highest count seen. When another thread changed it first, the failed exchange
        // loads the new value into "seen" and the loop compares again.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(1ms);
        --inside;
        // Even rounds release the lock through the function, odd rounds through the destructor, so
        // both ways are tested. The counter goes down before either, while the lock is still held.
        if (round % 2 == 0) unlock_file_path(spelling, std::move(lock));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  // An entry has to go when its last user is done, or the table would grow with each path ever
  // locked.
  EXPECT_EQ(file_locks_size_for_test(), 0u);
}

TEST(FileLocks, DifferentPathsRunSideBySideAndTheSameOneWaits) {
  {
    FileLock held = lock_file_path("locks/one");
    auto other_path = std::async(std::launch::async, [] { FileLock lock = lock_file_path("locks/two"); });
    EXPECT_EQ(other_path.wait_for(5s), std::future_status::ready);

    auto same_path = std::async(std::launch::async, [] { FileLock lock = lock_file_path("Locks//One/"); });
    EXPECT_EQ(same_path.wait_for(50ms), std::future_status::timeout);
    // The holder and the waiting thread share one entry, and the one for "locks/two" is gone
    // already.
    EXPECT_EQ(file_locks_size_for_test(), 1u);
    unlock_file_path("locks/one", std::move(held));
    EXPECT_EQ(same_path.wait_for(5s), std::future_status::ready);
  }
  EXPECT_EQ(file_locks_size_for_test(), 0u);
}

TEST(SafeWrite, KilledWriterLeavesOldOrNewContentNeverAMix) {
  TempDir dir;
  const fs::path target = dir.path / "store.json";
  write_file(target, "initial");
  // The target may hold the initial text or one of two texts of 1 MiB, each built from a different
  // letter, so a mixture would match none of them.
  int changes = test::kill_while_writing(
      {test::helper_program("safe_writer").string(), target.string()}, 200, std::chrono::microseconds(0),
      std::chrono::microseconds(20000), target,
      {"initial", test::crash_content("safe_writer", 'A', 1 << 20), test::crash_content("safe_writer", 'B', 1 << 20)});
  // Otherwise no kill ever landed near a replace and the loop proved nothing.
  EXPECT_GT(changes, 0);

  // A killed writer may leave its temporary file behind. The next write has to clear it away, so
  // that only the target remains.
  ASSERT_TRUE(write_file_atomic(target, "final"));
  EXPECT_EQ(read_file(target), "final");
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"store.json"});
}

// A large file is written in parts side by side: every byte lands in its place, and a part that fails
// fails the write, leaving the file as it was.
TEST(SafeWrite, ALargeFileLandsWholeAndAFailedPartLeavesTheOldOne) {
  // Numbered lines, so that a part put in the wrong place or left out shows; an odd size, so that the
  // parts are not all alike.
  std::string large;
  for (int line = 0; large.size() < (12U << 20U) + 4321; ++line)
    large += "line " + std::to_string(line) + "\n";
  for (const auto& writer : kWriters) {
    SCOPED_TRACE(writer.name);
    TempDir dir;
    const fs::path target = dir.path / "chats.json";
    write_file(target, "before");
    ASSERT_TRUE(writer.write(target, large));
    // Compared inside EXPECT_TRUE, so that a failure does not print two texts of over 12 MB.
    EXPECT_TRUE(read_file(target) == large);

    write_file(target, "before");
    // Writes past 10 MB fail with EFBIG (and no signal), so only the parts beyond it fail.
    struct rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    // By default this signal ends the process. While it is ignored, the write returns the error
    // instead.
    auto* signal_was = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = was;
    // Only the soft limit is lowered. The hard one stays, so the old value can be set again
    // without special rights.
    small.rlim_cur = 10U << 20U;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto written = writer.write(target, large);
    ::setrlimit(RLIMIT_FSIZE, &was);
    // Limit and signal handling belong to the whole process, so both are restored before the
    // checks, which may write output themselves.
    std::signal(SIGXFSZ, signal_was);
    EXPECT_FALSE(written);
    EXPECT_EQ(read_file(target), "before");
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"chats.json"});
  }
}

// Each descriptor's outcome comes back in its own place, however many threads flushed them.
TEST(SafeWrite, FlushesTogetherTellEachDescriptorsOutcomeInOrder) {
  TempDir dir;
  std::vector<int> fds;
  for (int i = 0; i < 40; ++i) {
    const fs::path file = dir.path / ("f" + std::to_string(i));
    write_file(file, "x");
    // Positions 3, 10, 17, 24, 31 and 38 get an invalid descriptor. Spread out like this, a result
    // that slipped to another place shows up.
    fds.push_back(i % 7 == 3 ? -1 : ::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  }
  for (bool data_only : {true, false}) {
    std::vector<int> codes = flush_together(fds, data_only);
    ASSERT_EQ(codes.size(), fds.size());
    // One bad descriptor must not stop the others from being flushed or change their result from
    // 0.
    for (std::size_t k = 0; k < fds.size(); ++k) EXPECT_EQ(codes[k], fds[k] < 0 ? EBADF : 0) << k;
  }
  EXPECT_TRUE(flush_together({}, false).empty());
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

}  // namespace
}  // namespace corvella::tools
