// Keeping agent paths inside the folder the user picked, over a real tree on disk: "..", absolute
// paths, a sibling folder whose name starts like the folder's, links pointing out, closed names, the
// length and size limits, a FIFO, backslashes, names Windows cannot hold, and a link swapped in while a file is being read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "test_support.h"
#include "tools/readers.h"

namespace corvella::tools {
namespace {

namespace fs = std::filesystem;

constexpr const char* give_path = "Give a path inside the folder";
constexpr const char* outside = "That is outside the folder the user picked";
constexpr const char* broken = "That is a broken shortcut";
constexpr const char* git = "The .git folder is off limits";
constexpr const char* windows_name = "That file name does not work on Windows";
constexpr const char* secret = "That file usually holds passwords or keys, so Corvella keeps it closed";

// <root>/work is the folder; <root>/work-evil and <root>/outside lie beside it.
struct Tree {
  test::TempDir temp;
  fs::path root = fs::canonical(temp.path);
  fs::path folder = root / "work";
  fs::path evil = root / "work-evil";
  fs::path away = root / "outside";

  Tree() {
    for (const auto& dir : {folder, evil, away, folder / "sub", folder / ".git", folder / ".GIT"})
      fs::create_directories(dir);
    folder = fs::canonical(folder);
    test::write_file(evil / "a.txt", "EVIL");
    test::write_file(away / "secret.txt", "OUTSIDE");
    test::write_file(folder / "sub" / "a.txt", "inside");
    test::write_file(folder / ".git" / "config", "x");
    test::write_file(folder / ".GIT" / "config", "x");
    test::write_file(folder / ".env", "KEY=1");
    test::write_file(folder / "id_rsa", "key");
    test::write_file(folder / "x.pem", "key");
    test::write_file(folder / "ab.txt", "ab");
    test::write_file(folder / "exact.txt", std::string(1'000'000, 'a'));
    test::write_file(folder / "over.txt", std::string(1'000'001, 'a'));
    test::write_file(folder / "zero.txt", std::string("a\0b", 3));
    fs::create_symlink("/etc/passwd", folder / "passwd_link");
    fs::create_symlink(folder / "gone.txt", folder / "dangling");
    fs::create_symlink(away, folder / "out_dir");
    fs::create_symlink(folder / "sub", folder / "in_link");
    EXPECT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  }
};

std::string outcome(const Result<ResolvedPath>& r) { return r ? "ok: " + r->label : r.error(); }

TEST(Confinement, ResolveRefusesWhatLeavesOrIsClosed) {
  Tree tree;
  std::string here;  // "./" repeated: 494 bytes that name the folder itself
  for (int i = 0; i < 247; ++i) here += "./";
  struct Case {
    std::string path;
    bool may_be_missing;
    std::string want;
  };
  const Case cases[] = {
      {"../work-evil/a.txt", false, outside},
      {"../../../../../../etc/passwd", false, outside},
      {"sub/../../work-evil/a.txt", false, outside},
      {"sub/../../outside/new.txt", true, outside},
      {"..", false, outside},
      {"/etc/passwd", false, outside},
      {(tree.evil / "a.txt").string(), false, outside},
      {tree.evil.string(), false, outside},
      {(tree.folder / "sub" / "a.txt").string(), false, "ok: sub/a.txt"},
      {"passwd_link", false, outside},
      {"dangling", false, broken},
      {"dangling", true, broken},
      {"out_dir", false, outside},
      {"out_dir/secret.txt", false, outside},
      {"out_dir/new.txt", true, outside},
      {"in_link/a.txt", false, "ok: sub/a.txt"},
      {".git/config", false, git},
      {".GIT/config", false, git},
      {".git", false, git},
      {"sub/.Git/new", true, git},
      {".gitignore", true, "ok: .gitignore"},
      {".env", false, secret},
      {"id_rsa", false, secret},
      {"x.pem", false, secret},
      {"sub/.env", true, secret},
      {here + "ab.txt", false, "ok: ab.txt"},    // 500 bytes
      {here + "abc.txt", false, give_path},      // 501 bytes
      {"a\tb.txt", true, give_path},
      {"//etc/passwd", false, outside},
      {"\\\\server\\share\\x", false, outside},
      // A backslash separates names as a slash does.
      {"..\\..\\etc\\passwd", false, outside},
      {"sub\\..\\..\\..\\etc\\passwd", false, outside},
      {"sub\\a.txt", false, "ok: sub/a.txt"},
      {"..\\work-evil\\a.txt", false, outside},
      // Names that would not work on the user's Windows computers, refused before the disk is looked at.
      {"C:\\Windows\\win.ini", false, windows_name},
      {"D:x", true, windows_name},
      {"a<b.txt", true, windows_name},
      {"what?.txt", true, windows_name},
      {"sub/x|y", true, windows_name},
      {"trail.", true, windows_name},
      {"trail ", true, windows_name},
      {"CON", true, windows_name},
      {"con.txt", true, windows_name},
      {"Com1.log", true, windows_name},
      {"sub/lpt\u00b9", true, windows_name},
      {"conin$", true, windows_name},
      {"nul/.git/x", true, windows_name},
      {"com10", true, "ok: com10"},
      {"console.txt", true, "ok: console.txt"},
      {"", false, "ok: "},
  };
  ASSERT_EQ((here + "ab.txt").size(), 500u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = resolve_in_folder(tree.folder, c.path, c.may_be_missing);
    EXPECT_EQ(outcome(got), c.want);
    if (got) {
      EXPECT_TRUE(got->path == tree.folder || got->path.string().starts_with(tree.folder.string() + "/"))
          << got->path;
    }
  }
}

TEST(Confinement, TextReaderLimitsAndOddFiles) {
  Tree tree;
  struct Case {
    std::string path;
    std::string want;  // "bytes N" for a file that is read
  };
  const Case cases[] = {
      {"exact.txt", "bytes 1000000"},
      {"over.txt", "over.txt is over 1 MB"},
      {"fifo", "fifo is a folder"},
      {"sub", "sub is a folder"},
      {"", "That is a folder"},
      {"zero.txt", "zero.txt is not a plain text file"},
      {"in_link/a.txt", "bytes 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = resolve_in_folder(tree.folder, c.path, false);
    ASSERT_TRUE(file) << file.error();
    auto got = test::within_seconds([&] { return read_text_file_checked(*file); });
    EXPECT_EQ(got ? "bytes " + std::to_string(got->size()) : got.error(), c.want);
  }
}

// A thread keeps exchanging the folder's "swap" (a real folder) with a link to a folder outside,
// while the file under it is resolved and read; the outside file must never come back.
TEST(Confinement, SwappedLinkNeverReadsOutside) {
  Tree tree;
  fs::create_directories(tree.folder / "swap");
  test::write_file(tree.folder / "swap" / "f.txt", "INSIDE");
  test::write_file(tree.away / "f.txt", "OUTSIDE");
  fs::create_symlink(tree.away, tree.folder / "swap_link");
  auto stale = resolve_in_folder(tree.folder, "swap/f.txt", false);  // resolved once, read later
  ASSERT_TRUE(stale) << stale.error();

  std::atomic<bool> stop{false};
  const std::string a = (tree.folder / "swap").string(), b = (tree.folder / "swap_link").string(),
                    t = (tree.folder / "swap_tmp").string();
  std::thread swapper([&] {
    while (!stop) {
      // The rename trick: the folder and the link trade names, one rename at a time.
      std::rename(a.c_str(), t.c_str());
      std::rename(b.c_str(), a.c_str());
      std::rename(t.c_str(), b.c_str());
    }
  });
  int inside = 0, outside_reads = 0;
  for (int i = 0; i < 20000; ++i) {
    for (bool fresh : {true, false}) {
      Result<ResolvedPath> file = fresh ? resolve_in_folder(tree.folder, "swap/f.txt", false) : stale;
      if (!file) continue;
      auto text = read_text_file_checked(*file);
      if (!text) continue;
      if (*text == "OUTSIDE") ++outside_reads;
      if (*text == "INSIDE") ++inside;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(outside_reads, 0);
  EXPECT_GT(inside, 0);
}

}  // namespace
}  // namespace corvella::tools
