/*
 * Checks how a recorded file change is undone, with real files in a temporary folder and errors
 * compared by their text. A test stores a record, through the writer or as hand-made JSON, puts
 * some state at the recorded path, runs undo_change and then looks at the file, the result and
 * what reached the recycle callback. The fixture's ToolState carries the undo folder and that
 * callback, so a test steers the undo by changing them before the call. Records are found by id
 * alone, and most tests share one id, so a later record takes the place of the earlier one.
 */
#include "tools/undo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "shell/recycle.h"
#include "test_support.h"
#include "util/safe.h"
#include "util/text.h"

namespace corvella::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

constexpr const char* kId = "5f0c2a3e-8b1d-4c6a-9e2f-0123456789ab";

// What a file looks like on disk, to tell a write from no write: a safe write always puts a new inode
// in place.
struct Seen {
  bool there = false;
  ino_t inode = 0;
  // The time catches a write in place, which would keep the inode.
  std::int64_t mtime_ns = 0;
  bool operator==(const Seen&) const = default;
};

// Uses lstat, so a link is described itself and not what it leads to. A path that cannot be looked
// at gives the default value, which makes "absent before" equal to "absent after".
Seen seen(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {true, st.st_ino, std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Keeps a missing file (no value) apart from an empty one (""), which the undo treats as different
// states. symlink_status does not follow links, so a dangling link counts as present.
std::optional<std::string> content(const fs::path& p) {
  if (!fs::exists(fs::symlink_status(p))) return std::nullopt;
  return read_file(p);
}

// The counts and the key order are part of the exact text that RecordIsCompactWithItsKeysInOrder
// expects, so a change here breaks that test.
json::object card(std::string_view id, std::string_view file, std::string_view act) {
  return {{"id", id}, {"file", file}, {"act", act}, {"add", 1}, {"del", 2}};
}

// A chat folder with one file, an undo folder, and a Recycle Bin that only notes what went into it.
class Undo : public ::testing::Test {
 protected:
  // The root is made canonical because an undo refuses a path that leads through a link, and the
  // temporary folder may itself lie behind one. The undo folder is named but not created: one test
  // needs it to be missing, and the writer makes it when it stores a record.
  void SetUp() override {
    fs::create_directory(tmp.path / "chat");
    root = fs::canonical(tmp.path / "chat");
    file = root / "notes.txt";
    tools.undo_folder = tmp.path / "undo";
    tools.recycle = [this](int folder, const std::string& name, const fs::path& p) -> Result<> {
      recycled.push_back(p);
      ::unlinkat(folder, name.c_str(), 0);
      return {};
    };
  }

  // Derives the act from which side is missing: no before is "create", no after is "delete", both
  // present is "edit". So record(std::nullopt, "new\n") stores a created file. The ASSERT ends
  // only this helper when it fails; the calling test runs on.
  void record(std::optional<std::string_view> before, std::optional<std::string_view> after,
              std::string_view id = kId) {
    const char* act = !before ? "create" : !after ? "delete" : "edit";
    auto written = write_undo_record(
        tools.undo_folder, make_undo_record(card(id, "notes.txt", act), file, root, 1700000000000, before,
                                            after, json::array{json::array{"@", "Line 1"}}));
    ASSERT_TRUE(written) << written.error();
  }

  // Writes a record by hand, for records that the writer would never make.
  void raw_record(const json::object& r) {
    // The writer is bypassed here, so nothing else has made the folder yet.
    fs::create_directories(tools.undo_folder);
    write_file(tools.undo_folder / (std::string(kId) + ".json"), to_json(r));
  }

  // Declared first and so destroyed last, after the members that hold paths inside it.
  TempDir tmp;
  fs::path root, file;
  hub::ToolState tools;
  std::vector<fs::path> recycled;
};

// The refusal for a file that matches neither side of the record, a missing file included when the
// record expects content.
const std::string kChangedAgain = "notes.txt changed again after this. Undo the newer change first.";

TEST_F(Undo, PutsTheFileBackOrRefusesByWhatIsOnDisk) {
  // The length is given because the text holds a zero byte; without it the string would end after
  // "old". The seven bytes are three letters, the zero, 0xff, CR and LF, so the case also shows
  // that line ends and non-text bytes come back unchanged.
  const std::string binary("old\0\xff\r\n", 7);
  // The rule behind the table: if the disk holds the after state, the before state is put back; if
  // it already holds the before state, the undo succeeds without a write; anything else is
  // refused. Absence is a state of its own, so {} and "" differ: a created empty file has before
  // {} and after "" and goes to the bin, while an edit of an empty file leaves an empty file.
  const struct {
    const char* name;
    std::optional<std::string> before, after;  // the record
    std::optional<std::string> on_disk;        // when the undo runs; none: no file
    std::optional<std::string> error;          // none: the undo succeeds
    std::optional<std::string> left;           // the file afterwards
    bool writes, recycles;
  } cases[] = {
      {"edit undone", binary, "new\n", "new\n", {}, binary, true, false},
      {"edit undone already", "old\n", "new\n", "old\n", {}, "old\n", false, false},
      {"edit, then changed", "old\n", "new\n", "newer\n", kChangedAgain, "newer\n", false, false},
      {"edit, then longer than both", "a", "b", "a and much more", kChangedAgain, "a and much more", false,
       false},
      {"edit, then deleted", "old\n", "new\n", {}, kChangedAgain, {}, false, false},
      {"edit of an empty file", "", "text\n", "text\n", {}, "", true, false},
      {"created file", {}, "new\n", "new\n", {}, {}, false, true},
      {"created file, gone already", {}, "new\n", {}, {}, {}, false, false},
      {"created file, then changed", {}, "new\n", "newer\n", kChangedAgain, "newer\n", false, false},
      {"created empty file", {}, "", "", {}, {}, false, true},
      {"deleted file", "old\n", {}, {}, {}, "old\n", true, false},
      {"deleted file, back with the same content", "old\n", {}, "old\n", {}, "old\n", false, false},
      {"deleted file, other file there", "old\n", {}, "other\n", kChangedAgain, "other\n", false, false},
      {"deleted empty file, other file there", "", {}, "x", kChangedAgain, "x", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the file and the list of recycled paths are cleared first.
    // Removing a file that is not there is no error.
    fs::remove(file);
    recycled.clear();
    record(c.before, c.after);
    if (c.on_disk) write_file(file, *c.on_disk);
    // Taken after the test's own write, so that a later difference can come only from the undo.
    const Seen was = seen(file);

    auto done = undo_change(tools, kId);
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), *c.error);
    } else {
      ASSERT_TRUE(done) << done.error();
    }
    EXPECT_EQ(content(file), c.left);
    // A write brings a new inode and recycling leaves no file, so either one must change what is
    // seen. With both flags false the file must not even be rewritten with equal bytes.
    EXPECT_EQ(seen(file) != was, c.writes || c.recycles);
    EXPECT_EQ(recycled, c.recycles ? std::vector{file} : std::vector<fs::path>{});
    ASSERT_TRUE(fs::exists(tools.undo_folder / (std::string(kId) + ".json"))) << "the record stays";

    if (done) {  // the record is still there, and a second undo finds nothing left to do
      // After a success the disk holds the before state, so the second run must take the path that
      // has nothing to do, whichever case this was.
      const Seen now = seen(file);
      recycled.clear();
      auto again = undo_change(tools, kId);
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(seen(file), now);
      EXPECT_TRUE(recycled.empty());
    }
  }
}

TEST_F(Undo, RecordIsCompactWithItsKeysInOrder) {
  // The lone byte 0xe9 cannot stand in JSON text, so the record's "real" path carries the
  // replacement character, bytes ef bf bd, in its place.
  const fs::path odd = root / "caf\xe9.txt";  // not UTF-8
  auto r = make_undo_record(card(kId, "caf\xef\xbf\xbd.txt", "create"), odd, root, 1700000000123,
                            std::nullopt, std::string_view("hi\n"), json::array{json::array{"+", "hi"}});
  ASSERT_TRUE(write_undo_record(tools.undo_folder, r));
  const std::string root_text = root.string(), name = "caf\xef\xbf\xbd.txt";
  // Compares the whole text, which fixes the key order, the lack of spaces, null for a missing
  // before, and base64 for content: "hi\n" is stored as "aGkK".
  EXPECT_EQ(read_file(tools.undo_folder / (std::string(kId) + ".json")),
            "{\"id\":\"" + std::string(kId) + "\",\"file\":\"" + name +
                "\",\"act\":\"create\",\"add\":1,\"del\":2,\"real\":\"" + root_text + "/" + name +
                "\",\"root\":\"" + root_text +
                R"(","when":1700000000123,"before":null,"after":"aGkK","diff":[["+","hi"]]})");

  // A default string_view has a null pointer, yet it is a present value inside the optional. It
  // must be stored as an empty text and not as null, which would turn an edit of an empty file
  // into a creation.
  auto empty = make_undo_record(card(kId, "e", "edit"), file, root, 0, std::string_view(),
                                std::string_view("x"), nullptr);
  EXPECT_EQ(empty.at("before"), "");
  EXPECT_EQ(empty.at("after"), "eA==");
  EXPECT_TRUE(empty.at("diff").is_null());
}

TEST_F(Undo, WritingARecordFailsWithTheWritesTextOrForABadId) {
  auto r = make_undo_record(card(kId, "notes.txt", "edit"), file, root, 0, "a", "b", nullptr);
  // A plain file where the folder should be makes the write fail whatever the user's rights are.
  write_file(tmp.path / "blocker", "");
  auto blocked = write_undo_record(tmp.path / "blocker", r);
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().empty());

  // The writer takes the lower-case spelling alone, though the finder below accepts others. That
  // gives a record one possible file name.
  for (const char* id : {"5F0C2A3E-8B1D-4C6A-9E2F-0123456789AB", "../escape", ""}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(write_undo_record(tools.undo_folder, make_undo_record(card(id, "notes.txt", "edit"), file,
                                                                       root, 0, "a", "b", nullptr)));
  }
  // "../escape" joined to the undo folder would land one level up, so both the folder itself and
  // its parent are checked.
  EXPECT_FALSE(fs::exists(tools.undo_folder / "escape.json"));
  EXPECT_FALSE(fs::exists(tmp.path / "escape.json"));
}

TEST_F(Undo, FindsTheRecordByAnySpellingOfItsId) {
  record("old\n", "new\n");
  // Upper case, braces, missing hyphens and the urn:uuid: prefix all have to lead to the one
  // lower-case file name on disk.
  for (const char* id : {
           "5f0c2a3e-8b1d-4c6a-9e2f-0123456789ab",
           "5F0C2A3E-8B1D-4C6A-9E2F-0123456789AB",
           "{5f0c2a3e-8b1d-4c6a-9e2f-0123456789ab}",
           "{5F0C2A3E-8B1D-4C6A-9E2F-0123456789AB}",
           "5f0c2a3e8b1d4c6a9e2f0123456789ab",
           "urn:uuid:5f0c2a3e-8b1d-4c6a-9e2f-0123456789ab",
           "URN:UUID:5F0C2A3E-8B1D-4C6A-9E2F-0123456789AB",
       }) {
    SCOPED_TRACE(id);
    auto found = undo_record_path(tools, id);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(text_member(*found, "id"), kId);
  }
  // Near misses: a last group of 11 or 13 digits, one hyphen left out while the others stay, an
  // unmatched brace, a leading space, prefix and braces together, a letter that is no hex digit, a
  // path. The record does exist here, so "Not found" comes from the spelling and not from a
  // missing file.
  for (const char* id : {
           "",
           "Not a UUID",
           "5f0c2a3e-8b1d-4c6a-9e2f-0123456789a",
           "5f0c2a3e-8b1d-4c6a-9e2f-0123456789abc",
           "5f0c2a3e-8b1d-4c6a9e2f-0123456789ab",
           "{5f0c2a3e-8b1d-4c6a-9e2f-0123456789ab",
           "{5f0c2a3e-8b1d-4c6a-9e2f-0123456789ab)",
           " 5f0c2a3e-8b1d-4c6a-9e2f-0123456789ab",
           "urn:uuid:{5f0c2a3e-8b1d-4c6a-9e2f-0123456789ab}",
           "5g0c2a3e-8b1d-4c6a-9e2f-0123456789ab",
           "../undo/5f0c2a3e-8b1d-4c6a-9e2f-0123456789ab",
       }) {
    SCOPED_TRACE(id);
    auto found = undo_record_path(tools, id);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "Not found");
    EXPECT_EQ(undo_change(tools, id).error(), "Not found");
  }
}

TEST_F(Undo, MissingOrUnreadableRecordSpeaksOfThirtyDays) {
  const std::string gone = "This change is older than 30 days, so it is no longer kept";
  EXPECT_EQ(undo_record_path(tools, kId).error(), gone);  // not even an undo folder
  fs::create_directories(tools.undo_folder);
  EXPECT_EQ(undo_change(tools, kId).error(), gone);
  // JSON that breaks off counts as a record that is gone. The "damaged" message belongs to a
  // record that parses but whose content does not decode.
  write_file(tools.undo_folder / (std::string(kId) + ".json"), "{\"id\":");
  EXPECT_EQ(undo_change(tools, kId).error(), gone);
}

TEST_F(Undo, DamagedContentTouchesNothing) {
  const struct {
    const char* before;
    // The decoder has to be strict: the first pair lacks its padding, the second has characters
    // outside the alphabet, the third has a space inside. The bad text stands on either side, so
    // both are checked although just one would be written back.
    const char* after;
  } cases[] = {{"b2xkCg", "bmV3Cg=="}, {"b2xkCg==", "not base64!"}, {"b2xk Cg==", "bmV3Cg=="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before + std::string(" / ") + c.after);
    auto r = make_undo_record(card(kId, "notes.txt", "edit"), file, root, 0, "", "", nullptr);
    // make_undo_record encodes what it is given, so bad base64 can only be put in afterwards.
    r["before"] = c.before;
    r["after"] = c.after;
    raw_record(r);
    write_file(file, "new\n");
    const Seen was = seen(file);
    auto done = undo_change(tools, kId);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "The note for Undo is damaged, so nothing was changed.");
    EXPECT_EQ(seen(file), was);
    EXPECT_EQ(read_file(file), "new\n");
  }
}

// The content still matches the record's after side in both cases, so nothing but the check of the
// place can stop the undo. With the link in place the old path even opens the right file, but its
// canonical form is now another one.
TEST_F(Undo, MovedOrRenamedFolderIsNotTheSamePlace) {
  const std::string moved = "notes.txt is not in the same place any more, so nothing was changed.";
  const struct {
    const char* name;
    bool link_old_name;  // the old name now leads to the renamed folder
  } cases[] = {{"renamed", false}, {"renamed, old name a link", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous round left: a folder cannot be renamed onto one that is not empty.
    // fs::remove takes the empty root, or a link at its name without touching the target, and does
    // nothing if the name is free.
    fs::remove_all(tmp.path / "renamed");
    fs::remove(root);
    fs::create_directory(root);
    record("old\n", "new\n");
    write_file(file, "new\n");
    fs::rename(root, tmp.path / "renamed");
    if (c.link_old_name) fs::create_directory_symlink(tmp.path / "renamed", root);

    auto done = undo_change(tools, kId);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), moved);
    EXPECT_EQ(read_file(tmp.path / "renamed" / "notes.txt"), "new\n");
  }
}

// Without "root" there is no folder to compare with, so the recorded path must be absolute and
// already canonical. Missing folders on the way count as a missing file, hence the "changed again"
// text, and a record without "file" has its message begin with "The file".
TEST_F(Undo, RecordWithoutRootNeedsACanonicalPlace) {
  fs::create_directory_symlink(root, tmp.path / "link");
  const struct {
    const char* name;
    fs::path real;
    bool with_file;
    std::optional<std::string> error;
  } cases[] = {
      {"canonical", file, true, {}},
      {"missing folders on the way", root / "sub" / "deeper" / "notes.txt", true, kChangedAgain},
      {"through a link", tmp.path / "link" / "notes.txt", true,
       "notes.txt is not in the same place any more, so nothing was changed."},
      {"through a link, no label", tmp.path / "link" / "notes.txt", false,
       "The file is not in the same place any more, so nothing was changed."},
      {"relative", "chat/notes.txt", false,
       "The file is not in the same place any more, so nothing was changed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, "new\n");
    auto r = make_undo_record(card(kId, "notes.txt", "edit"), c.real, root, 0, "old\n", "new\n", nullptr);
    // Taken out of a normal record, so that the missing keys are its one difference.
    r.erase("root");
    if (!c.with_file) r.erase("file");
    raw_record(r);

    auto done = undo_change(tools, kId);
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), *c.error);
      EXPECT_EQ(read_file(file), "new\n");
    } else {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(read_file(file), "old\n");
    }
  }
}

TEST_F(Undo, FailuresOfTheReadTheWriteAndTheRecycleBin) {
  // Something that is no file stands at the path.
  fs::create_directory(file);
  record("old\n", "new\n");
  auto folder = undo_change(tools, kId);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("notes.txt could not be read: ")) << folder.error();
  fs::remove(file);

  // The user's file refuses the write: the content stays.
  write_file(file, "new\n");
  // Putting a new inode in place needs rights on the folder alone, so the refusal depends on the
  // write also respecting the mode of the file it replaces.
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read);
  auto saved = undo_change(tools, kId);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("The change could not be saved: ")) << saved.error();
  EXPECT_EQ(read_file(file), "new\n");
  fs::remove(file);

  // A created file whose move to the Recycle Bin fails, or that has no Recycle Bin to go to.
  record(std::nullopt, "new\n");
  write_file(file, "new\n");
  // The callback's error has to reach the caller word for word. With no callback set, the same
  // sentence comes without a reason, and the file stays in both cases.
  tools.recycle = [](int, const std::string&, const fs::path&) -> Result<> {
    return fail("It could not be moved to the Recycle Bin: full");
  };
  EXPECT_EQ(undo_change(tools, kId).error(), "It could not be moved to the Recycle Bin: full");
  tools.recycle = nullptr;
  EXPECT_EQ(undo_change(tools, kId).error(), "It could not be moved to the Recycle Bin");
  EXPECT_EQ(read_file(file), "new\n");
}

TEST_F(Undo, WaitsForTheFilesWriteLock) {
  record("old\n", "new\n");
  write_file(file, "new\n");
  // Declared outside the block on purpose: the destructor of a future from std::async waits for
  // its task. Inside the block it would run before the lock is let go, and the two would wait for
  // each other for good.
  std::future<Result<>> undoing;
  {
    // Another spelling of the same path holds the same lock.
    FileLock held = lock_file_path(root / "NOTES.TXT");
    undoing = std::async(std::launch::async, [this] { return undo_change(tools, kId); });
    // A timeout here means that the undo is still waiting, and the unchanged file shows that it
    // has not written before getting the lock.
    EXPECT_EQ(undoing.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(read_file(file), "new\n");
  }
  auto done = test::within_seconds([&] { return undoing.get(); });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(file), "old\n");
}

// The real Recycle Bin: GIO reads HOME and XDG_DATA_HOME once per process, so the undo runs in a child
// that sets them first.
TEST_F(Undo, CreatedFileGoesToTheDesktopTrash) {
  const fs::path home = tmp.path / "home", data = home / "data";
  fs::create_directories(data);
  record(std::nullopt, "new\n");
  write_file(file, "new\n");

  ScopedEnv home_env("HOME", home.c_str()), data_env("XDG_DATA_HOME", data.c_str());
  // Output still buffered at the fork would exist in both processes and be printed twice.
  std::fflush(nullptr);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A state of the child's own, so that the undo calls the desktop's bin and not the fixture's
    // callback.
    hub::ToolState own;
    own.undo_folder = tools.undo_folder;
    own.recycle = move_entry_to_recycle_bin;
    auto done = undo_change(own, kId);
    if (!done) std::fprintf(stderr, "undo failed: %s\n", done.error().c_str());
    // _exit neither flushes streams nor runs destructors. The flush is therefore done by hand, and
    // the child leaves the temporary folder to the parent, which still has to look into it.
    std::fflush(nullptr);
    ::_exit(done ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read_file(data / "Trash" / "files" / "notes.txt"), "new\n");
  // The trash keeps the content under files and the place it came from under info; both are needed
  // to restore it.
  const std::string info = read_file(data / "Trash" / "info" / "notes.txt.trashinfo");
  EXPECT_NE(info.find("Path=" + file.string()), std::string::npos) << info;
}

}  // namespace
}  // namespace corvella::tools
