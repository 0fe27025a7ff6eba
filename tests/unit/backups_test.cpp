/*
 * Checks the backup that must succeed before a chat message goes out, using real files in
 * temporary folders. The Backups fixture keeps one folder for the data and another for the program
 * that owns the chat. back_up_chat_files copies from the second into the first, under a folder for
 * the chat and then one for the day, and adds a line to backed-up.txt afterwards. That line is
 * what makes a later call skip the copy, so the tests look at both the day's folder and the log.
 * The CopyIntoBackup tests call copy_into_backup directly on a folder they made, to check the
 * choice of names and the handling of links and folders.
 */
#include "tools/backups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "util/safe.h"
#include "util/time.h"

namespace corvella::tools {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Start of the error when the copy itself fails; the system's text follows it. Failures of other
// steps must not start this way.
constexpr std::string_view not_sent = "The chat could not be backed up first, so nothing was sent: ";

// Writes a file, making the folders above it.
using corvella::test::put;

std::string today() { return local_time_text("%Y-%m-%d", std::time(nullptr)); }

// Names in a folder, sorted; nothing for a missing folder.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // Given an error code, the iterator starts at its end when the folder cannot be opened, so a
  // missing folder runs the loop zero times instead of throwing.
  for (const auto& entry : fs::directory_iterator(folder, ec))
    names.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorting lets the tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

// Bytes of every value, longer than two copy chunks and not a multiple of one.
std::string binary_text() {
  std::string bytes;
  // 7 is odd, so i * 7 passes through all 256 byte values in each run of 256. The added i / 256
  // shifts every run by one: byte 0 is 0 and byte 256 is 1. A block copied twice or put in the
  // wrong place therefore changes the text.
  for (int i = 0; i < 20'001; ++i) bytes += static_cast<char>((i * 7 + i / 256) & 0xFF);
  return bytes;
}

// gtest builds a new fixture for each test, so no log or copy carries over. The order of the
// members matters: the paths are built from the two temporary folders, and chat from chat_file.
struct Backups : ::testing::Test {
  TempDir data;
  TempDir other_app;
  fs::path chat_file = other_app.path / "chat.jsonl";
  // The folder's name is the kind, a hyphen and the id.
  fs::path chat_folder = data.path / "originals" / "claude-abc";
  ChatFiles chat{"claude", "abc", chat_file, other_app.path / "chat.meta.json"};

  // The day's folder of the backup, found rather than predicted, so a run across midnight still passes.
  fs::path dated_folder() {
    std::vector<std::string> days;
    for (const auto& name : names_in(chat_folder))
      if (name != "backed-up.txt") days.push_back(name);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(days.size(), 1u) << "one day's folder";
    // With no day's folder this names one that does not exist, so the caller's checks fail in the
    // ordinary way instead of front() being called on an empty list.
    return days.empty() ? chat_folder / "none" : chat_folder / days.front();
  }
};

TEST_F(Backups, FirstBackupMakesAnExactCopyAndLogsIt) {
  const std::string bytes = binary_text();
  write_file(chat_file, bytes);
  // Taken before the call and compared again after it, so either date is accepted when midnight
  // falls between.
  const std::string before = today();

  ASSERT_TRUE(back_up_chat_files(data.path, chat).has_value());

  const fs::path day = dated_folder();
  EXPECT_TRUE(day.filename() == before || day.filename() == today()) << day;
  // The extra file does not exist, so it is skipped without a word.
  EXPECT_EQ(names_in(day), std::vector<std::string>{"claude-chat.jsonl"});
  EXPECT_EQ(read_file(day / "claude-chat.jsonl"), bytes);
  EXPECT_EQ(read_file(chat_folder / "backed-up.txt"), "claude:abc\n");
  EXPECT_EQ(read_file(chat_file), bytes) << "the source is left as it was";
}

TEST_F(Backups, CopiesTheExtraFileWhenItExists) {
  write_file(chat_file, "{\"turn\":1}\n");
  // An empty extra file is still copied: it is its existence that counts, not its size.
  write_file(*chat.extra, "");
  ASSERT_TRUE(back_up_chat_files(data.path, chat).has_value());

  const fs::path day = dated_folder();
  EXPECT_EQ(names_in(day), (std::vector<std::string>{"claude-chat.jsonl", "claude-chat.meta.json"}));
  EXPECT_EQ(read_file(day / "claude-chat.jsonl"), "{\"turn\":1}\n");
  EXPECT_EQ(read_file(day / "claude-chat.meta.json"), "");
}

TEST_F(Backups, ALoggedChatIsNotCopiedAgain) {
  write_file(chat_file, "first");
  ASSERT_TRUE(back_up_chat_files(data.path, chat).has_value());
  // The source grows between the calls, so a second copy would show as new text or as another
  // name. The second call still reports success.
  write_file(chat_file, "first and more");
  ASSERT_TRUE(back_up_chat_files(data.path, chat).has_value());

  const fs::path day = dated_folder();
  EXPECT_EQ(names_in(day), std::vector<std::string>{"claude-chat.jsonl"});
  EXPECT_EQ(read_file(day / "claude-chat.jsonl"), "first");
  EXPECT_EQ(read_file(chat_folder / "backed-up.txt"), "claude:abc\n");
}

TEST_F(Backups, ReadsTheLogLineByLine) {
  struct Case {
    const char* log;
    bool copied;
    const char* log_after;
  };
  // A line counts only when it is exactly the kind, a colon and the id, after at most one carriage
  // return is dropped from its end; a space on either side or a longer id does not match. The last
  // line needs no line break to count. If it lacks one, a break goes in before the new entry, so
  // "claude:abd" does not run into "claude:abc".
  const Case cases[] = {
      {"claude:abc\r\n", false, "claude:abc\r\n"},
      {"claude:abc", false, "claude:abc"},
      {"junk\nclaude:abc\nmore\n", false, "junk\nclaude:abc\nmore\n"},
      {"", true, "claude:abc\n"},
      {"claude:abd", true, "claude:abd\nclaude:abc\n"},
      {"claude:abd\n", true, "claude:abd\nclaude:abc\n"},
      {"claude:abcd\n claude:abc\nclaude:abc \n", true,
       "claude:abcd\n claude:abc\nclaude:abc \nclaude:abc\n"},
      {"claude:abc\r\r\n", true, "claude:abc\r\r\nclaude:abc\n"},
  };
  write_file(chat_file, "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    // A day's folder left by an earlier row would be counted as this row's copy.
    fs::remove_all(chat_folder);
    put(chat_folder / "backed-up.txt", c.log);
    ASSERT_TRUE(back_up_chat_files(data.path, chat).has_value());
    // The log is one name; the day's folder is the second when a copy was made.
    EXPECT_EQ(names_in(chat_folder).size(), c.copied ? 2u : 1u);
    EXPECT_EQ(read_file(chat_folder / "backed-up.txt"), c.log_after);
  }
}

TEST_F(Backups, ACopyLeftByAFailedBackupGetsTheNextSuffix) {
  write_file(chat_file, "now");
  // A copy without a log line is the state after a backup that stopped between the two. The chat
  // counts as not backed up, and the older copy must not be overwritten.
  put(chat_folder / today() / "claude-chat.jsonl", "earlier");
  ASSERT_TRUE(back_up_chat_files(data.path, chat).has_value());

  const fs::path day = dated_folder();
  EXPECT_EQ(names_in(day), (std::vector<std::string>{"claude-chat.jsonl", "claude-chat.jsonl.2"}));
  EXPECT_EQ(read_file(day / "claude-chat.jsonl"), "earlier");
  EXPECT_EQ(read_file(day / "claude-chat.jsonl.2"), "now");
}

TEST_F(Backups, AVanishedChatFileFailsWithoutALogLine) {
  auto result = back_up_chat_files(data.path, chat);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::string(not_sent) + os_error(ENOENT).text);
  // The day's folder is made before the source is opened, so it exists here but is empty.
  EXPECT_TRUE(names_in(dated_folder()).empty()) << "no part file is left";
  EXPECT_FALSE(fs::exists(chat_folder / "backed-up.txt"));

  // Nothing was logged, so the next message backs the chat up.
  write_file(chat_file, "back");
  ASSERT_TRUE(back_up_chat_files(data.path, chat).has_value());
  EXPECT_EQ(read_file(dated_folder() / "claude-chat.jsonl"), "back");
}

TEST_F(Backups, FailuresThatAreNotTheCopyKeepTheirOwnText) {
  write_file(chat_file, "x");

  // The chat's folder is a file: the day's folder cannot be made under it.
  put(chat_folder, "in the way");
  auto no_folder = back_up_chat_files(data.path, chat);
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_TRUE(no_folder.error().starts_with("The backup folder could not be made: ")) << no_folder.error();
  EXPECT_TRUE(no_folder.error().ends_with(")")) << "the system's text: " << no_folder.error();
  fs::remove(chat_folder);

  // The log is a folder: it reads as empty, the copy is made, and writing the line fails on its own text.
  fs::create_directories(chat_folder / "backed-up.txt");
  auto no_log = back_up_chat_files(data.path, chat);
  ASSERT_FALSE(no_log.has_value());
  EXPECT_FALSE(no_log.error().starts_with(not_sent)) << no_log.error();
  EXPECT_NE(no_log.error().find("(os error "), std::string::npos) << no_log.error();
  EXPECT_EQ(read_file(dated_folder() / "claude-chat.jsonl"), "x");
}

TEST_F(Backups, TwoPanesAtOnceMakeOneBackup) {
  write_file(chat_file, binary_text());
  constexpr int panes = 4;
  std::latch start(panes);
  // Sized before the threads start, so each thread writes only its own element and the vector
  // never moves.
  std::vector<Result<>> results(panes);
  std::vector<std::thread> threads;
  for (int i = 0; i < panes; ++i)
    threads.emplace_back([&, i] {
      // Holds each thread until all four have arrived, so that the calls overlap as much as
      // possible.
      start.arrive_and_wait();
      results[i] = back_up_chat_files(data.path, chat);
    });
  for (auto& t : threads) t.join();

  for (const auto& r : results) EXPECT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(names_in(dated_folder()), std::vector<std::string>{"claude-chat.jsonl"});
  EXPECT_EQ(read_file(chat_folder / "backed-up.txt"), "claude:abc\n");
  // No lock entry may stay behind once the calls have returned.
  EXPECT_EQ(file_locks_size_for_test(), 0u);
}

TEST_F(Backups, RefusesKindsAndIdsThatCannotNameAFolder) {
  write_file(chat_file, "x");
  struct Case {
    std::string kind;
    std::string id;
  };
  // The strings with a zero byte are given with their length, since a plain literal would end at
  // that byte. The id with a line break would otherwise write a second log line and mark the chat
  // "xyz" as backed up.
  const Case cases[] = {
      {"claude", ""},    {"claude", "."},     {"claude", ".."},        {"claude", "../../x"},
      {"claude", "a/b"}, {"claude", "/abc"},  {"claude", {"a\0b", 3}}, {"claude", "abc\nclaude:xyz"},
      {"", "abc"},       {".", "abc"},        {"..", "abc"},           {"../..", "abc"},
      {"c/d", "abc"},    {{"c\0", 2}, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("kind \"" + c.kind + "\", id \"" + c.id + "\"");
    auto result = back_up_chat_files(data.path, {c.kind, c.id, chat_file, std::nullopt});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().ends_with("cannot name a backup folder, so nothing was sent"))
        << result.error();
  }
  EXPECT_TRUE(names_in(data.path).empty()) << "nothing was made anywhere";
}

TEST(CopyIntoBackup, TakesTheFirstFreeName) {
  struct Case {
    std::string source_name;
    std::vector<std::string> present;  // a name ending in "@" is a link to nothing
    std::string chosen;
  };
  // Suffixes start at 2 and the first gap is taken: with the plain name, .2 and .4 present, the
  // copy becomes .3. A leftover part file does not make a name taken. In the last row the letter a
  // is written \x61, because a hex escape swallows any hex digit that follows it.
  const Case cases[] = {
      {"chat.jsonl", {}, "codex-chat.jsonl"},
      {"chat.jsonl", {"codex-chat.jsonl"}, "codex-chat.jsonl.2"},
      {"chat.jsonl", {"codex-chat.jsonl", "codex-chat.jsonl.2", "codex-chat.jsonl.4"}, "codex-chat.jsonl.3"},
      {"chat.jsonl", {"codex-chat.jsonl@"}, "codex-chat.jsonl"},  // links are followed
      {"chat.jsonl", {"codex-chat.jsonl.part"}, "codex-chat.jsonl"},
      {"ch\xff\x61t", {}, "codex-ch\xEF\xBF\xBD\x61t"},  // "ch?at" with a byte that is not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    TempDir dir;
    const fs::path day = dir.path / "day";
    fs::create_directories(day);
    for (const auto& name : c.present) {
      if (name.ends_with('@'))
        fs::create_symlink(dir.path / "nothing", day / name.substr(0, name.size() - 1));
      else
        write_file(day / name, "old");
    }
    write_file(dir.path / c.source_name, "new");

    ASSERT_TRUE(copy_into_backup("codex", day, dir.path / c.source_name).has_value());
    EXPECT_EQ(read_file(day / c.chosen), "new");
    // Reading follows links, so the text alone would not show whether the link was replaced by a
    // real file.
    EXPECT_FALSE(fs::is_symlink(day / c.chosen));
    for (const auto& name : c.present) {
      // Left out are the links, the name the copy took over, and the part file, which the copy
      // uses up.
      if (!name.ends_with('@') && name != c.chosen && !name.ends_with(".part")) {
        EXPECT_EQ(read_file(day / name), "old");
      }
    }
    EXPECT_FALSE(fs::exists(day / (c.chosen + ".part")));
  }
}

TEST(CopyIntoBackup, DoesNotWriteThroughALinkAtThePartName) {
  TempDir dir;
  const fs::path day = dir.path / "day";
  fs::create_directories(day);
  write_file(dir.path / "elsewhere", "keep me");
  fs::create_symlink(dir.path / "elsewhere", day / "claude-chat.jsonl.part");
  write_file(dir.path / "chat.jsonl", "new");

  auto result = copy_into_backup("claude", day, dir.path / "chat.jsonl");
  ASSERT_FALSE(result.has_value());
  // ELOOP is what the system reports when a file is opened without following links and its name is
  // a link.
  EXPECT_EQ(result.error(), std::string(not_sent) + os_error(ELOOP).text);
  EXPECT_EQ(read_file(dir.path / "elsewhere"), "keep me");
  EXPECT_TRUE(names_in(day).empty()) << "the link at the part name is removed with it";
}

TEST(CopyIntoBackup, RefusesASourceThatIsNotAFile) {
  TempDir dir;
  const fs::path day = dir.path / "day";
  fs::create_directories(day);
  fs::create_directories(dir.path / "chat");

  auto result = copy_into_backup("claude", day, dir.path / "chat");
  ASSERT_FALSE(result.has_value());
  // The source is a folder, and the error names that; the empty listing below shows that no part
  // file stays behind.
  EXPECT_EQ(result.error(), std::string(not_sent) + os_error(EISDIR).text);
  EXPECT_TRUE(names_in(day).empty());
}

}  // namespace
}  // namespace corvella::tools
