/*
 * Checks how the desktop app's session files are found and read, against real files in a temporary
 * home folder. The path runs from choosing the data folder, through listing the session files
 * below it, to parsing them into records that keep their scope; looking up one chat by name takes
 * the same path. The environment variables that decide where the search looks are set for each
 * test, so the real home of whoever runs it stays out of the results. Where the order of a
 * folder's entries matters, the expected value is taken from the listing itself, since the file
 * system promises none.
 */
#include "shelf/sessions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "shelf/records.h"
#include "test_support.h"

using namespace corvella;
using namespace corvella::shelf;
namespace fs = std::filesystem;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;

namespace {

// A home of its own with the app's folders where it keeps them on Linux.
struct Home {
  // Members are initialised in this order and destroyed in reverse: the folder must exist before
  // HOME can point to it, and the variables are released before the folder goes.
  TempDir tmp;
  // The canonical path has its symbolic links resolved, so that paths built from it can be
  // compared as they are with those the code returns.
  fs::path home = fs::canonical(tmp.path);
  ScopedEnv home_env{"HOME", home.c_str()};
  // Both variables are unset, otherwise values from the surrounding session would replace the
  // default folders below HOME that the two helpers build.
  ScopedEnv data_env{"XDG_DATA_HOME", nullptr};
  ScopedEnv config_env{"XDG_CONFIG_HOME", nullptr};

  fs::path data_entry(const std::string& name) const { return home / ".local/share/Claude-Data" / name; }
  fs::path roaming() const { return home / ".config/Claude"; }
  // A data folder with a sessions folder, and a configuration file of the given age when asked.
  static fs::path make(const fs::path& folder, std::optional<int> config_age_seconds) {
    fs::create_directories(folder / "claude-code-sessions");
    // Without an age no configuration file is written at all, which is a case of its own when the
    // candidates are ranked.
    if (config_age_seconds) {
      test::write_file(folder / "claude_desktop_config.json", "{}");
      // The time is set by hand, so the ranking does not hang on how quickly the test creates its
      // folders.
      fs::last_write_time(folder / "claude_desktop_config.json",
                          fs::file_time_type::clock::now() - std::chrono::seconds(*config_age_seconds));
    }
    return folder;
  }
  static void session(const fs::path& file, const std::string& json) {
    fs::create_directories(file.parent_path());
    test::write_file(file, json);
  }
};

// Gives the wanted paths in the order list_folder yields them. A path that is not in the folder is
// silently left out, which is why callers check the size before they index.
std::vector<fs::path> in_listing_order(const fs::path& folder, std::vector<fs::path> wanted) {
  std::vector<fs::path> out;
  for (const auto& p : list_folder(folder))
    if (std::find(wanted.begin(), wanted.end(), p) != wanted.end()) out.push_back(p);
  return out;
}

// Lets a test compare the error text without calling error() on a result that succeeded; a success
// shows up as a readable mismatch.
template <class T>
std::string failure_of(const Result<T>& r) {
  return r ? std::string("(no failure)") : r.error();
}

}  // namespace

// One bad known field costs the whole file, not just that field. Null is accepted for known
// fields, unknown keys may hold anything, and a "title" nested inside them does not count. A
// repeated key voids the file even when its first value was null.
TEST(ShelfSessions, StrictReaderVoidsTheWholeFileOnAWrongTypeOrARepeatedKey) {
  struct Case {
    const char* json;
    bool reads;
  };
  const Case cases[] = {
      {R"({"sessionId":"local_a","title":"T","extra":[1,{"title":5}],"more":{"title":[]}})", true},
      {R"({"sessionId":null,"title":null,"isStarred":null,"lastActivityAt":null})", true},
      {"{}\r\n\t ", true},
      {R"({"title":5})", false},
      {R"({"isStarred":"yes"})", false},
      {R"({"lastActivityAt":"1"})", false},
      {R"({"cwd":{}})", false},
      {R"({"model":["x"]})", false},
      {R"({"title":"a","title":"b"})", false},
      {R"({"sessionId":null,"sessionId":"x"})", false},
      {R"([{"sessionId":"x"}])", false},
      {R"("text")", false},
      {"{} {}", false},
      {"{}x", false},
      {R"({"title":"a")", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_session_text(c.json).has_value(), c.reads) << c.json;

  auto s = read_session_text(R"({"sessionId":null,"cliSessionId":"c","title":"T","cwd":"/w","originCwd":"/o",)"
                             R"("latestUserFrameAt":2,"lastTurnEdgeAt":1,"lastActivityAt":1.9,"isArchived":false,)"
                             R"("isStarred":true,"scheduledTaskId":"","model":"m","effort":"high"})");
  ASSERT_TRUE(s);
  // A null id reads as empty text, the same as an id that holds nothing.
  EXPECT_EQ(s->session_id, "");
  EXPECT_EQ(s->cli_session_id, "c");
  EXPECT_EQ(s->title, "T");
  EXPECT_EQ(s->cwd, "/w");
  EXPECT_EQ(s->origin_cwd, "/o");
  EXPECT_EQ(s->latest_user_frame_at, 2);
  EXPECT_EQ(s->last_turn_edge_at, 1);
  // The fraction survives the reading; cutting to whole milliseconds is a separate step, tested
  // next.
  EXPECT_EQ(s->last_activity_at, 1.9);
  EXPECT_EQ(s->is_archived, false);
  EXPECT_EQ(s->is_starred, true);
  EXPECT_EQ(s->scheduled_task_id, "");
  EXPECT_EQ(s->model, "m");
  EXPECT_EQ(s->effort, "high");
}

// Converting a double beyond the range of a 64-bit integer is undefined in C++, so the limits have
// to be applied before the cast. 9223372036854775808.0 is the first value above the range and must
// give the maximum; NaN and a missing time give 0.
TEST(ShelfSessions, WholeMillisecondsCutTowardZeroAndHoldToTheRange) {
  constexpr auto top = std::numeric_limits<std::int64_t>::max();
  constexpr auto bottom = std::numeric_limits<std::int64_t>::min();
  const std::pair<std::optional<double>, std::int64_t> cases[] = {
      {1.9, 1},   {-3.0, -3},   {-1.9, -1},   {std::nullopt, 0}, {std::numeric_limits<double>::quiet_NaN(), 0},
      {1e300, top}, {-1e300, bottom}, {9223372036854775808.0, top}, {1700000000123.0, 1700000000123},
  };
  // The -0.0 is only printed in a failure message, to mark the case that has no value.
  for (const auto& [in, out] : cases) EXPECT_EQ(whole_ms(in), out) << (in ? *in : -0.0);
}

TEST(ShelfSessions, DataFolderIsTheCandidateWhoseConfigurationWasWrittenLast) {
  {
    Home h;
    Home::make(h.data_entry("old"), 100);
    auto young = Home::make(h.data_entry("young"), 10);
    Home::make(h.data_entry("none"), std::nullopt);
    Home::make(h.roaming(), 50);
    // The ages are 100, 10 and 50 seconds, so the youngest wins wherever it stands among the
    // candidates. On a failure value_or("") gives an empty path, which matches no folder.
    EXPECT_EQ(find_desktop_data_folder().value_or(""), young);
  }
  {
    // Equal times: the later in listing order; without any configuration: the last candidate.
    Home h;
    auto a = Home::make(h.data_entry("a"), 30);
    auto b = Home::make(h.data_entry("b"), 0);
    // The time is copied from the other file, because two times computed from the clock would
    // differ slightly and there would be no tie.
    fs::last_write_time(b / "claude_desktop_config.json", fs::last_write_time(a / "claude_desktop_config.json"));
    auto order = in_listing_order(h.home / ".local/share/Claude-Data", {a, b});
    ASSERT_EQ(order.size(), 2U);
    EXPECT_EQ(find_desktop_data_folder().value_or(""), order[1]);
  }
  {
    Home h;
    Home::make(h.data_entry("a"), std::nullopt);
    Home::make(h.data_entry("b"), std::nullopt);
    auto roaming = Home::make(h.roaming(), std::nullopt);
    // With no configuration anywhere the last candidate wins, so this also fixes that the roaming
    // folder is listed after the data entries.
    EXPECT_EQ(find_desktop_data_folder().value_or(""), roaming);
  }
  {
    // A sessions "folder" that is a file does not count; a data entry without configuration ranks below
    // the roaming folder with one.
    Home h;
    fs::create_directories(h.data_entry("file"));
    test::write_file(h.data_entry("file") / "claude-code-sessions", "");
    test::write_file(h.data_entry("file") / "claude_desktop_config.json", "{}");
    Home::make(h.data_entry("bare"), std::nullopt);
    auto roaming = Home::make(h.roaming(), 1000);
    EXPECT_EQ(find_desktop_data_folder().value_or(""), roaming);
  }
}

TEST(ShelfSessions, DataFolderFollowsTheXdgVariablesAndNeverTheWorkingFolder) {
  Home h;
  auto elsewhere = fs::canonical(h.tmp.path) / "elsewhere";
  auto data = Home::make(elsewhere / "data/Claude-Data/x", 5);
  auto config = Home::make(elsewhere / "conf/Claude", 1);
  {
    ScopedEnv d{"XDG_DATA_HOME", (elsewhere / "data").c_str()};
    EXPECT_EQ(find_desktop_data_folder().value_or(""), data);
    // Both variables are now in force, and the configuration written 1 second ago beats the one of
    // 5 seconds.
    ScopedEnv c{"XDG_CONFIG_HOME", (elsewhere / "conf").c_str()};
    EXPECT_EQ(find_desktop_data_folder().value_or(""), config);
  }
  // Relative variables and no HOME: nothing under the working folder is looked at.
  Home::make(elsewhere / "rel/Claude-Data/x", 5);
  // These folders are what careless joining would hit from the working folder: a missing HOME
  // would leave .local/share relative, and an empty XDG_CONFIG_HOME would leave just "Claude".
  Home::make(elsewhere / ".local/share/Claude-Data/x", 5);
  Home::make(elsewhere / "Claude", 5);
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process and has to be set back at the end. The checks
  // in between are EXPECTs, which carry on after a failure, so the last line is still reached.
  fs::current_path(elsewhere);
  ScopedEnv no_home{"HOME", nullptr};
  ScopedEnv d{"XDG_DATA_HOME", "rel"};
  ScopedEnv c{"XDG_CONFIG_HOME", ""};
  EXPECT_TRUE(desktop_data_candidates().empty());
  EXPECT_EQ(failure_of(find_desktop_data_folder()), no_claude_chats_text);
  fs::current_path(before);
}

// The prefix and the extension count to the letter, though the part between them may be empty. The
// scope is the two folder names above the file, such as acct/org.
TEST(ShelfSessions, SessionFilesSitExactlyThreeLevelsDownWithTheirExactName) {
  Home h;
  auto data = Home::make(h.roaming(), 1);
  auto sessions = data / "claude-code-sessions";
  for (const char* name : {"local_a.json", "local_.json", "local_x.JSON", "local_x.json.bak", "Local_x.json",
                           "session_1.json", "local_x.jsonl"})
    Home::session(sessions / "acct/org" / name, "{}");
  Home::session(sessions / "acct/local_two.json", "{}");
  Home::session(sessions / "acct/org/deeper/local_four.json", "{}");
  Home::session(sessions / "local_one.json", "{}");
  fs::create_directories(sessions / "acct/org/local_dir.json");  // passes the name and fails to read
  // Opening a pipe for reading normally waits until someone writes to it, so a plain open would
  // hang here. The time limit on the last check turns such a hang into a failure.
  ASSERT_EQ(::mkfifo((sessions / "acct/org/local_pipe.json").c_str(), 0600), 0);  // must not stall a reader

  std::set<std::pair<std::string, std::string>> found;
  for (const auto& e : scan_session_files(data)) found.insert({e.scope, e.path.filename().native()});
  const std::set<std::pair<std::string, std::string>> wanted = {
      {"acct/org", "local_a.json"}, {"acct/org", "local_.json"}, {"acct/org", "local_dir.json"},
      {"acct/org", "local_pipe.json"}};
  EXPECT_EQ(found, wanted);
  EXPECT_FALSE(read_session_file(sessions / "acct/org/local_dir.json"));
  EXPECT_FALSE(test::within_seconds([&] { return read_session_file(sessions / "acct/org/local_pipe.json"); }));
}

TEST(ShelfSessions, ReadersSplitTheFilesIntoAtMostFourRunsAndKeepTheirOrder) {
  const std::pair<std::size_t, std::size_t> runs[] = {{1, 1}, {3, 3}, {4, 4}, {5, 3}, {8, 4}, {9, 3}, {10, 4}};
  for (const auto& [files, threads] : runs) {
    // The number of runs is the files divided by the run size, rounded up. Five files need a size
    // of 2 and make three runs of 2, 2 and 1, not four uneven ones.
    const std::size_t size = session_run_size(files);
    EXPECT_EQ((files + size - 1) / size, threads) << files;
  }

  Home h;
  for (std::size_t n : {1U, 4U, 5U, 8U, 9U}) {
    TempDir folder;
    std::vector<SessionFileEntry> entries;
    std::vector<std::string> wanted;
    for (std::size_t i = 0; i < n; ++i) {
      auto file = folder.path / ("local_" + std::to_string(i) + ".json");
      // Every third file is damaged and drops out without moving the others.
      if (i % 3 == 1) {
        test::write_file(file, R"({"sessionId":"x","sessionId":"y"})");
      } else {
        test::write_file(file, R"({"sessionId":")" + std::to_string(i) + R"("})");
        wanted.push_back(std::to_string(i));
      }
      entries.push_back({"s" + std::to_string(i), file});
    }
    // A file that vanished between listing and reading drops out just as a damaged one does.
    entries.push_back({"gone", folder.path / "local_gone.json"});
    std::vector<std::string> got;
    for (const auto& s : read_sessions(entries)) {
      // The scope carries the same number as the id, so a record paired with another file's scope
      // is noticed.
      EXPECT_EQ(s.scope, "s" + s.session.session_id);
      got.push_back(s.session.session_id);
    }
    EXPECT_EQ(got, wanted) << n << " files";
  }
  EXPECT_TRUE(read_sessions({}).empty());
}

TEST(ShelfSessions, FindSessionTakesTheFirstFileOfTheNameAndNeverTheNext) {
  Home h;
  // No data folder at all and a folder without this chat are different failures with different
  // messages.
  EXPECT_EQ(failure_of(find_session("local_a")), no_claude_chats_text);
  auto data = Home::make(h.roaming(), 1);
  auto one = data / "claude-code-sessions/acct/one/local_a.json";
  auto two = data / "claude-code-sessions/acct/two/local_a.json";
  Home::session(one, R"({"sessionId":"local_a","cwd":"/one"})");
  Home::session(two, R"({"sessionId":"local_a","cwd":"/two"})");
  Home::session(data / "claude-code-sessions/acct/two/local_B.json", R"({"sessionId":"local_B"})");
  // Which of the two files comes first depends on the file system, so the test works it out
  // instead of assuming "one".
  auto order = in_listing_order(data / "claude-code-sessions/acct", {one.parent_path(), two.parent_path()});
  ASSERT_EQ(order.size(), 2U);
  const fs::path first = order[0] / "local_a.json";

  auto found = find_session("local_a");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->path, first);
  EXPECT_EQ(found->session.cwd, first == one ? "/one" : "/two");
  EXPECT_EQ(failure_of(find_session("local_b")), chat_gone_text);  // the name's case counts
  EXPECT_EQ(failure_of(find_session("local_x")), chat_gone_text);

  // The first file is now damaged while the second is still good. The lookup must report the chat
  // as gone and not fall through to a file that stands for another scope.
  test::write_file(first, R"({"sessionId":"local_a","title":5})");
  EXPECT_EQ(failure_of(find_session("local_a")), chat_gone_text);
}

// Percent signs are decoded only behind a file address, since in a plain path "50%20off" may be
// the real name. A doubled prefix is removed completely, and an invalid escape such as %zz stays
// as it is.
TEST(ShelfSessions, FolderTextTurnsFileAddressesIntoPathsAndLeavesPathsAlone) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/me/work", "/home/me/work"},
      {"file:///home/me/my%20work", "/home/me/my work"},
      {"file://file:///home/me", "/home/me"},
      {"/home/me/50%20off", "/home/me/50%20off"},
      {"relative/path/", "relative/path/"},
      {"file:///bad%zz", "/bad%zz"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(folder_text(in), out) << in;
}
