// The search of search_files, which looks for the needle's bytes in any letter case and splits lines
// only around them, held against the plain way of lower-casing every line, on files made to trip it:
// letter case beyond ASCII, characters whose lower case is ASCII, CR LF, lone CRs, long lines, needles
// across every offset of a 16-byte block, binary and invalid files, files at the size limit and the
// 100-hit stop across files. Then the search of a whole folder against one file after another, and
// the walk: what it leaves out and how it keeps to the folder while the folder changes under it.
#include "tools/search.h"

#include <fcntl.h>
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "tools/confinement.h"
#include "tools/readers.h"
#include "tools/reading.h"

using namespace corvella;
using corvella::test::TempDir;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

namespace {

std::string utf8(gunichar c) {
  char buf[8];
  return std::string(buf, static_cast<std::size_t>(g_unichar_to_utf8(c, buf)));
}

// What every file's search must give: every line lower-cased whole, as the tool always did.
bool plain_search(std::string_view needle, std::vector<std::string>& hits, const fs::path& full,
                  std::string_view label) {
  auto text = tools::read_text_file_checked({full, std::string(label)});
  if (!text) return true;
  const std::string_view all = *text;
  std::size_t number = 0;
  for (std::size_t start = 0; start < all.size(); ++number) {
    std::size_t end = std::min(all.find('\n', start), all.size());
    std::string_view line = all.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (corvella::lower_text(line).find(needle) == std::string::npos) continue;
    hits.push_back(std::string(label) + ":" + std::to_string(number + 1) + ": " +
                   corvella::first_chars_text(corvella::trim_white_space(line), 200));
    if (hits.size() >= 100) {
      hits.emplace_back("(more matches not shown)");
      return false;
    }
  }
  return true;
}

struct Files {
  TempDir dir;
  fs::path folder = fs::canonical(dir.path);
  std::vector<std::string> names;
  void put(const std::string& name, std::string_view bytes) {
    test::write_file(folder / name, bytes);
    names.push_back(name);
  }
};

// Both searches over the same files in the same order, sharing one hit list each, as a walk does.
void expect_same_hits(const Files& files, std::string_view text) {
  const std::string needle = corvella::lower_text(text);
  std::vector<std::string> want, got;
  for (const auto& name : files.names)
    if (!plain_search(needle, want, files.folder / name, name)) break;
  tools::TextSearch search(needle);
  int folder = ::open(files.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  for (const auto& name : files.names)
    if (!search.search_at(folder, name, name, got)) break;
  ::close(folder);
  EXPECT_EQ(got, want) << "needle \"" << text << "\"";
}

}  // namespace

TEST(TextSearch, GivesTheLinesThatLowerCasingEveryLineGives) {
  Files f;
  f.put("mixed.txt", "Allocator\nALLOCATOR here\n  an allocAtor  \nnone\nalloc alloc alloc\n");
  f.put("crlf.txt", "one Alloc\r\ntwo\r\n\r\nthree ALLOC\r\n");
  f.put("lone_cr.txt", "a\rb alloc\rc\nx\r\r\n");
  f.put("no_end.txt", "first\nlast alloc");
  f.put("blank.txt", "\n\n\nalloc\n\n");
  f.put("empty.txt", "");
  f.put("bom.txt",
        "\xEF\xBB\xBF"
        "alloc on the first line");
  f.put("tabs.txt", "\t\t  Alloc\t \n\xE2\x80\x83 alloc \xE3\x80\x80\n");
  f.put("accents.txt",
        "Un ÉTÉ chaud\nstraße STRASSE\nΣΊΣΥΦΟΣ σίσυφος\nİstanbul\n200 \u212A and 3 K\nǅemal\n");
  f.put("wide.txt", std::string(4'000, 'w') + "ALLOC" + std::string(3'000, 'w') + "\n" +
                        std::string(250, 'z') + "é" + std::string(250, 'z') + " alloc\n");
  f.put(
      "long_utf8.txt", "alloc " + [] {
        std::string s;
        for (int i = 0; i < 300; ++i) s += "ж";
        return s;
      }());
  std::string offsets;
  for (int i = 0; i < 40; ++i)
    offsets += std::string(static_cast<std::size_t>(i), '.') + "aLlOc" + std::string(40 - i, '-') + "\n";
  f.put("offsets.txt", offsets);
  f.put("binary.bin", std::string("alloc\0more", 10));
  f.put("invalid.txt", "alloc \xFF\xFE here\n");
  f.put("latin1.txt", "caf\xE9 alloc\n");
  f.put("exact.txt", std::string(999'994, 'x') + "alloc\n");
  f.put("over.txt", std::string(999'995, 'x') + "alloc\n");
  f.put("short.txt", "al");
  f.put("symbols.txt", "@[\\]^_ `{|}~ \x7F\n");
  f.put("kelvin.txt", "\u212A\nİ\n");

  for (const char* text : {"alloc",
                           "ALLOCATOR",
                           "a",
                           "al",
                           "alloc ",
                           " alloc",
                           "w",
                           "zzzz",
                           "k",
                           "i",
                           "i\u0307",
                           "İ",
                           "été",
                           "ÉTÉ",
                           "straße",
                           "ss",
                           "σίσυφος",
                           "σ",
                           "ς",
                           "ǆ",
                           "ж",
                           "жж",
                           "\r",
                           "alloc\r",
                           "b alloc",
                           "\t",
                           "x\ny",
                           "@[",
                           "`{",
                           "_ `",
                           "\x7F",
                           "\xEF\xBB\xBF"
                           "alloc",
                           "not there at all",
                           "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})
    expect_same_hits(f, text);

  // The 100th hit ends the search, however it is found.
  Files many;
  std::string lines;
  for (int i = 0; i < 70; ++i) lines += "Hit " + std::to_string(i) + "\n";
  many.put("a.txt", lines);
  many.put("b.txt", lines);
  many.put("c.txt", lines);
  expect_same_hits(many, "hit");
  expect_same_hits(many, "hit 6");
}

// Characters beyond ASCII whose lower-case form holds ASCII bytes are the ones a search by ASCII bytes
// could miss; each is tried with the ASCII bytes its lower case begins with, and each character whose
// lower case is empty with the letters either side of it.
TEST(TextSearch, FindsCharactersThatLowerCaseToAscii) {
  Files f;
  std::vector<std::string> needles;
  for (gunichar c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string one = utf8(c);
    std::string lower = corvella::lower_text(one);
    std::size_t ascii = 0;
    while (ascii < lower.size() && static_cast<unsigned char>(lower[ascii]) < 0x80) ++ascii;
    if (lower.empty()) {
      f.put("u" + std::to_string(c), "a" + one + "b\n");
      needles.push_back("ab");
    } else if (ascii > 0) {
      f.put("u" + std::to_string(c), "x" + one + "y\n");
      needles.push_back("x" + lower.substr(0, ascii));
    }
  }
  EXPECT_FALSE(needles.empty());  // U+212A, the Kelvin sign, lower-cases to k
  for (const auto& needle : needles) expect_same_hits(f, needle);
}

namespace {

std::vector<std::string> walked(const fs::path& start, std::string_view label) {
  std::vector<std::string> out;
  tools::walk_folder_files(start, label, [&](const tools::WalkedFile& file) {
    out.push_back(file.label);
    return true;
  });
  return out;
}

// One file after another on this thread: what the search of a whole folder must give, in order.
std::vector<std::string> one_by_one(const fs::path& start, std::string_view needle) {
  std::vector<std::string> hits;
  tools::TextSearch search(needle);
  tools::walk_folder_files(start, "", [&](const tools::WalkedFile& file) {
    return !file.plain || search.search_at(file.folder->fd, file.name, file.label, hits);
  });
  return hits;
}

}  // namespace

// Many files in many folders are read several at once; the hits still come in the walk's order and
// stop at the 100th wherever it falls.
TEST(SearchFolder, GivesTheHitsInTheWalksOrder) {
  TempDir t;
  fs::path root = fs::canonical(t.path);
  for (int d = 0; d < 40; ++d) {
    fs::path folder = root / ("d" + std::to_string(d)) / (d % 3 ? "deeper" : "");
    fs::create_directories(folder);
    for (int f = 0; f < 12; ++f) {
      std::string text;
      for (int line = 0; line < (d * 7 + f) % 5; ++line) text += "a Hit in " + std::to_string(d) + "\n";
      if ((d + f) % 37 == 0) text += "rare one\n";
      test::write_file(folder / ("f" + std::to_string(f) + ".txt"), text);
    }
  }
  for (const char* needle : {"hit", "hit in 3", "rare", "not there"}) {
    auto want = one_by_one(root, needle);
    EXPECT_EQ(tools::search_folder(root, "", needle), want) << needle;
  }
  EXPECT_EQ(tools::search_folder(root, "", "hit").size(), 101u);
  EXPECT_EQ(tools::search_folder(root, "", "rare").size(), 13u);
}

// The walks pass over exactly the names that the confinement refuses as .git.
TEST(Walk, GitNamesAreTheOnesTheConfinementRefuses) {
  TempDir t;
  fs::path root = fs::canonical(t.path);
  for (const char* name : {".git", ".GIT", ".Git", ".gIt", ".gitx", "x.git", "git", ".gi", "..git", "_git",
                           ".G\u0130T", ".git.d"}) {
    auto resolved = tools::resolve_in_folder(root, name, true);
    bool refused = !resolved && resolved.error() == "The .git folder is off limits";
    EXPECT_EQ(tools::is_git_name(name), refused) << name;
  }
}

TEST(Walk, LeavesOutWhatTheReadsRefuse) {
  TempDir t;
  fs::path root = fs::canonical(t.path);
  for (const char* name : {"a.txt", ".git/config", ".GIT/HEAD", "sub/.gIt/x", ".Git", "sub/.GIT",
                           ".gitignore", ".git2/kept", "odd\nname.txt", "cr\rname.txt",
                           "folder\nbreak/inside.txt", "sub/b.txt", ".env", "Build/kept", "build/gone"}) {
    fs::create_directories((root / name).parent_path());
    test::write_file(root / name, "x");
  }
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  fs::create_symlink(root / "a.txt", root / "link.txt");
  // A FIFO is listed, as it always was, but never read.
  EXPECT_THAT(walked(root, ""),
              ElementsAre(".gitignore", "a.txt", "pipe", ".git2/kept", "Build/kept", "sub/b.txt"));
  EXPECT_THAT(walked(root / "sub", "sub"), ElementsAre("sub/b.txt"));
}

// A folder queued and then swapped for a link is not entered, whether the link points out of the folder
// or into it; a file listed as a file and then swapped for a FIFO or a link is not read, and the FIFO
// does not hold the walk.
TEST(Walk, KeepsToTheFolderWhileItChanges) {
  TempDir t;
  fs::path root = fs::canonical(t.path);
  fs::path folder = root / "work", away = root / "away";
  for (const char* name : {"work/a.txt", "work/b.txt", "work/c.txt", "work/in/e.txt", "work/sub/d.txt",
                           "work/zz/f.txt", "away/d.txt", "away/c.txt"}) {
    fs::create_directories((root / name).parent_path());
    test::write_file(root / name, "needle");
  }
  auto hits = test::within_seconds([&] {
    std::vector<std::string> labels, found;
    tools::TextSearch search("needle");
    tools::walk_folder_files(folder, "", [&](const tools::WalkedFile& file) {
      if (labels.empty()) {
        fs::rename(folder / "sub", root / "moved");
        fs::create_directory_symlink(away, folder / "sub");
        fs::rename(folder / "in", root / "moved-in");
        fs::create_directory_symlink("zz", folder / "in");
        fs::remove(folder / "b.txt");
        EXPECT_EQ(::mkfifo((folder / "b.txt").c_str(), 0600), 0);
        fs::remove(folder / "c.txt");
        fs::create_symlink(away / "c.txt", folder / "c.txt");
      }
      labels.push_back(file.label);
      search.search_at(file.folder->fd, file.name, file.label, found);
      return true;
    });
    EXPECT_THAT(labels, ElementsAre("a.txt", "b.txt", "c.txt", "zz/f.txt"));
    return found;
  });
  EXPECT_THAT(hits, ElementsAre("a.txt:1: needle", "zz/f.txt:1: needle"));
}
