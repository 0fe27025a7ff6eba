// The descriptor handle of a chat's folder: where its entries lead when links stand in the way, the
// folders it makes, and the trash move that goes by the entry's folder rather than by its path.
#include "util/folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/recycle.h"
#include "test_support.h"

namespace corvella::tools {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

struct Folders {
  TempDir tmp;
  fs::path chat, outside;
  Folders() {
    fs::create_directories(tmp.path / "chat" / "real");
    fs::create_directories(tmp.path / "outside");
    chat = fs::canonical(tmp.path / "chat");
    outside = fs::canonical(tmp.path / "outside");
    write_file(chat / "real" / "data.txt", "inside");
    write_file(outside / "data.txt", "outside");
  }
};

TEST(FolderHandle, LinksLeadOnlyToPlacesBeneathTheFolder) {
  struct Case {
    const char* label;
    std::vector<std::string> names;
    std::string link, target;  // a link made before the entry is taken, and where it points
    int error;                 // 0: the write succeeds
    std::string written;       // the file that then holds "new", relative to the chat folder
  };
  const Case cases[] = {
      {"plain file", {"real", "data.txt"}, "", "", 0, "real/data.txt"},
      {"link in the last place, to a file inside",
       {"here.txt"},
       "here.txt",
       "real/data.txt",
       0,
       "real/data.txt"},
      {"link in the last place, to a file outside", {"there.txt"}, "there.txt", "OUT/data.txt", EXDEV, ""},
      {"link on the way, to a folder outside", {"away", "data.txt"}, "away", "OUT", EXDEV, ""},
      {"link on the way, climbing out", {"up", "outside", "data.txt"}, "up", "..", EXDEV, ""},
      {"link whose target is gone", {"gone.txt"}, "gone.txt", "real/nothing.txt", ELOOP, ""},
      {"link to the folder itself", {"self"}, "self", ".", EISDIR, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Folders f;
    if (!c.link.empty()) {
      std::string target = c.target.starts_with("OUT") ? f.outside.string() + c.target.substr(3) : c.target;
      fs::create_symlink(target, f.chat / c.link);
    }
    auto folder = FolderHandle::open(f.chat);
    ASSERT_TRUE(folder);
    auto entry = folder->entry(c.names, false);
    WriteResult written = entry ? entry->write("new") : WriteResult(std::unexpected(os_error(entry.error())));
    if (c.error) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().code, c.error) << written.error().text;
    } else {
      ASSERT_TRUE(written) << written.error().text;
      EXPECT_EQ(read_file(f.chat / c.written), "new");
    }
    EXPECT_EQ(read_file(f.outside / "data.txt"), "outside");
    if (!c.link.empty()) {
      EXPECT_TRUE(fs::is_symlink(f.chat / c.link));  // the link itself stays
    }
  }
}

TEST(FolderHandle, MakesMissingFoldersBeneathAndRefusesALinkedFolder) {
  Folders f;
  auto folder = FolderHandle::open(f.chat);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->entry({"new", "dir", "f.txt"}, false).error(), ENOENT);
  auto made = folder->entry({"new", "dir", "f.txt"}, true);
  ASSERT_TRUE(made);
  ASSERT_TRUE(made->write("made", WriteRoad::new_file));
  EXPECT_EQ(read_file(f.chat / "new" / "dir" / "f.txt"), "made");
  // A file that appeared where a new one goes is left alone.
  auto again = made->write("second", WriteRoad::new_file);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_EQ(read_file(f.chat / "new" / "dir" / "f.txt"), "made");

  // The chat's folder reached through a link is not the folder the user picked.
  fs::create_directory_symlink(f.chat, f.tmp.path / "alias");
  EXPECT_EQ(FolderHandle::open(f.tmp.path / "alias").error(), ELOOP);
}

// The entry keeps its folder by descriptor: once taken, renaming or swapping the folder's path does not
// move the change, and the trash's record names where the file really was.
TEST(FolderHandle, AnEntryStaysWithItsFolderAndGoesToTheTrashFromThere) {
  Folders f;
  test::ScopedEnv data("XDG_DATA_HOME", (f.tmp.path / "share").c_str());
  write_file(f.chat / "real" / "b.txt", "b");
  auto folder = FolderHandle::open(f.chat);
  ASSERT_TRUE(folder);
  auto entry = folder->entry({"real", "data.txt"}, false);
  auto other = folder->entry({"real", "b.txt"}, false);
  ASSERT_TRUE(entry && other);
  fs::rename(f.chat / "real", f.chat / "moved");
  fs::create_directory_symlink(f.outside, f.chat / "real");

  ASSERT_TRUE(entry->write("changed"));
  EXPECT_EQ(read_file(f.chat / "moved" / "data.txt"), "changed");
  EXPECT_EQ(read_file(f.outside / "data.txt"), "outside");
  EXPECT_EQ(*entry->read(100), "changed");

  ASSERT_TRUE(entry->trash(move_entry_to_recycle_bin));
  ASSERT_TRUE(other->trash(move_entry_to_recycle_bin));
  EXPECT_FALSE(fs::exists(f.chat / "moved" / "data.txt"));
  EXPECT_EQ(read_file(f.outside / "data.txt"), "outside");
  const fs::path trash = f.tmp.path / "share" / "Trash";
  EXPECT_EQ(read_file(trash / "files" / "data.txt"), "changed");
  const std::string info = read_file(trash / "info" / "data.txt.trashinfo");
  EXPECT_NE(info.find("Path=" + (f.chat / "moved" / "data.txt").string() + "\n"), std::string::npos) << info;
  EXPECT_NE(info.find("DeletionDate="), std::string::npos) << info;

  // A second file of the same name gets a name of its own beside the first.
  write_file(f.chat / "moved" / "data.txt", "second");
  auto second = folder->entry({"moved", "data.txt"}, false);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->trash(move_entry_to_recycle_bin));
  EXPECT_EQ(read_file(trash / "files" / "data.2.txt"), "second");
  EXPECT_TRUE(fs::exists(trash / "info" / "data.2.txt.trashinfo"));
  EXPECT_EQ(read_file(trash / "files" / "data.txt"), "changed");
  struct stat st {};
  ASSERT_EQ(::stat(trash.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace corvella::tools
