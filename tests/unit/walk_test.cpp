/*
 * Checks the folder walk and what is used along with it: the rule for secret file names, the line
 * search and the ranked file mention. Helpers fill a temporary folder, and `walked` gathers the
 * relative paths in the order they were offered, so the expectations check order as well as
 * content. The mention tests lean on that order for an empty query and for which files are kept
 * once the list is full. The last test goes through the page command, which accepts only a picked
 * folder.
 */
#include "shell/walk.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "core/app_state.h"
#include "page_calls.h"
#include "projects/folders.h"
#include "test_support.h"
#include "tools/confinement.h"
#include "tools/confinement.h"
#include "tools/readers.h"
#include "tools/search.h"

using namespace corvella;
using corvella::test::TempDir;
using corvella::test::within_seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
namespace fs = std::filesystem;

namespace {

// Each name is a file; the folders on its way are made.
void make_files(const fs::path& root, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    fs::path p = root / name;
    fs::create_directories(p.parent_path());
    test::write_file(p, "x");
  }
}

// Many empty files, quickly.
void make_many(const fs::path& folder, std::string_view prefix, int count) {
  fs::create_directories(folder);
  char name[32];
  for (int i = 0; i < count; ++i) {
    // Leading zeros make the order of names the order of numbers. Without them "f10" would sort
    // before "f2", and the limit tests could not name the last file offered.
    std::snprintf(name, sizeof name, "%05d", i);
    int fd = ::open((folder / (std::string(prefix) + name)).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
}

std::vector<std::string> walked(const fs::path& start, const fs::path& base) {
  std::vector<std::string> out;
  walk_folder(start, base, [&](const fs::path&, const std::string& relative) {
    out.push_back(relative);
    return true;
  });
  return out;
}

}  // namespace

TEST(Walk, OffersEachLevelInLowerCaseOrderAndLeavesOutWhatStaysClosed) {
  TempDir t;
  // The file "dist" stands beside the folder "DIST", and "build" beside "Build", so the file
  // system must tell letter case apart. "a.md" comes before "A.txt" because m is before t once
  // case is ignored, and a level's files come before what lies in its subfolders.
  make_files(t.path, {"b.txt", "A.txt", "a.md", "dist", "DIST/y", "Build/x", "sub/0.txt", "sub/deeper/z.txt",
                      "node_modules/m.js", ".git/config", ".GIT/config", "sub/.Git", "build/gone", ".env",
                      ".env.example", "id_rsa", "id_rsa.pub", "sub/server.key"});
  // "build" is never entered but "Build" is: the names never entered are compared as written, but for
  // .git, which stays closed in any letter case, a folder or a file.
  EXPECT_THAT(walked(t.path, t.path),
              ElementsAre(".env.example", "a.md", "A.txt", "b.txt", "dist", "id_rsa.pub", "Build/x", "DIST/y",
                          "sub/0.txt", "sub/deeper/z.txt"));
  // Started lower down, paths stay relative to the base; a base that is not above gives the bare name.
  EXPECT_THAT(walked(t.path / "sub", t.path), ElementsAre("sub/0.txt", "sub/deeper/z.txt"));
  EXPECT_THAT(walked(t.path / "sub", t.path / "DIST"), ElementsAre("0.txt", "z.txt"));
}

TEST(Walk, NeverFollowsLinksSoALoopEnds) {
  TempDir t;
  make_files(t.path, {"a.txt", "in/b.txt"});
  // Leads from inside the root back to it: a walk that followed it would go on through
  // in/loop/in/loop without end.
  fs::create_directory_symlink(t.path, t.path / "in" / "loop");
  fs::create_directory_symlink("..", t.path / "up");
  fs::create_symlink(t.path / "a.txt", t.path / "link.txt");
  fs::create_symlink(t.path / "gone", t.path / "dangling.txt");
  EXPECT_THAT(within_seconds([&] { return walked(t.path, t.path); }), ElementsAre("a.txt", "in/b.txt"));
}

TEST(Walk, EndsAtTheEntryThatPassesTheLimitWhateverItIs) {
  {
    TempDir t;
    make_many(t.path, "f", 20'001);
    auto files = walked(t.path, t.path);
    ASSERT_EQ(files.size(), 20'000u);
    EXPECT_EQ(files.back(), "f19999");
  }
  {
    // 20,000 entries above, among them a folder that is never entered; it counts all the same, so the
    // file one level down is the 20,001st.
    TempDir t;
    make_files(t.path, {"a/inside.txt"});
    // With the folders "a" and "node_modules" these make exactly 20,000. Only the files are
    // offered, hence 19,998 paths, the last with number 19,997.
    make_many(t.path, "f", 19'998);
    fs::create_directory(t.path / "node_modules");
    auto files = walked(t.path, t.path);
    ASSERT_EQ(files.size(), 19'998u);
    EXPECT_EQ(files.back(), "f19997");
  }
}

TEST(Walk, TheStepEndsItAtOnce) {
  TempDir t;
  make_files(t.path, {"a", "b", "c", "sub/d"});
  std::vector<std::string> seen;
  walk_folder(t.path, t.path, [&](const fs::path& full, const std::string& relative) {
    EXPECT_EQ(full, t.path / relative);
    seen.push_back(relative);
    // After "a" the size is 1 and the walk goes on; after "b" it is 2, so neither "c" nor anything
    // in "sub" is offered.
    return seen.size() < 2;
  });
  EXPECT_THAT(seen, ElementsAre("a", "b"));
}

TEST(SecretFiles, NamesThatUsuallyHoldKeys) {
  for (const char* name : {".env", ".env.local", ".ENV.production", "server.key", "deploy.PEM", "id_ed25519",
                           "credentials", "credentials.json", ".npmrc", "secrets.yaml", "secret.toml"})
    EXPECT_TRUE(tools::is_secret_file(name)) << name;
  // Near misses: the telling word stands in the wrong place ("my.credentials") or has another
  // ending ("secrets.txt" against "secrets.yaml" above).
  for (const char* name : {".env.example", ".env.sample", ".envrc", "id_rsa.pub", "keys.json",
                           "my.credentials", "env", "secrets.txt"})
    EXPECT_FALSE(tools::is_secret_file(name)) << name;
}

TEST(SearchFileLines, FindsLinesInAnyCaseAndStopsAtTheHundredthHit) {
  TempDir t;
  // Lines without a match are counted too, so the hits are numbered 1 and 3. The blanks before
  // "Parse" and the carriage return after "here" are dropped. The third line keeps the 6
  // characters of "PARSE " and 194 of its 300 y's.
  test::write_file(t.path / "a.txt", "  Parse here\r\nnothing\nPARSE " + std::string(300, 'y') + "\n");
  std::vector<std::string> hits;
  EXPECT_TRUE(tools::search_file_lines("parse", hits, t.path / "a.txt", "a.txt"));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], "a.txt:1: Parse here");
  EXPECT_EQ(hits[1], "a.txt:3: PARSE " + std::string(194, 'y'));  // cut to 200 characters

  std::string many;
  for (int i = 0; i < 150; ++i) many += "hit\n";
  test::write_file(t.path / "many.txt", many);
  hits.clear();
  // False says the list is full, so 150 matches give 100 hits and the closing note.
  EXPECT_FALSE(tools::search_file_lines("hit", hits, t.path / "many.txt", "many.txt"));
  ASSERT_EQ(hits.size(), 101u);
  EXPECT_EQ(hits[99], "many.txt:100: hit");
  EXPECT_EQ(hits[100], "(more matches not shown)");
}

TEST(SearchFileLines, PassesOverWhatIsNotPlainTextWithoutWaiting) {
  TempDir t;
  ASSERT_EQ(::mkfifo((t.path / "pipe").c_str(), 0600), 0);
  // The length is given so that the zero byte belongs to the text; without it the file would hold
  // just "hit" and match.
  test::write_file(t.path / "zero.txt", std::string("hit\0", 4));
  // The match is on the first line, so it is the size, 1,000,004 bytes, that keeps it from being
  // found.
  test::write_file(t.path / "big.txt", "hit\n" + std::string(1'000'000, 'x'));
  fs::create_directory(t.path / "dir");
  // A FIFO with nobody writing would block an ordinary open for ever.
  auto hits = within_seconds([&] {
    std::vector<std::string> found;
    for (const char* name : {"pipe", "zero.txt", "big.txt", "dir", "missing"})
      EXPECT_TRUE(tools::search_file_lines("hit", found, t.path / name, name)) << name;
    return found;
  });
  EXPECT_THAT(hits, ::testing::IsEmpty());
}

TEST(Mention, KeepsFilesWithEveryWordAndRanksThem) {
  TempDir t;
  make_files(t.path, {"app.js", "myapp.css", "app/x.txt", "a/app.js", "abc/app.js", "README.md",
                      "src/main.rs", "other.txt"});
  // For "app" the names that begin with it come first, then a name that holds it further on
  // (myapp.css), then a path where only the folder has it (app/x.txt). Blanks alone count as
  // nothing typed.
  struct Case {
    const char* typed;
    std::vector<std::string> want;
  } cases[] = {
      {"app", {"app.js", "a/app.js", "abc/app.js", "myapp.css", "app/x.txt"}},
      {"read me", {"README.md"}},  // both words somewhere in the path
      {"Src\\Main", {"src/main.rs"}},
      {"zzz", {}},
      // Nothing typed: the walk's own order, unsorted.
      {"",
       {"app.js", "myapp.css", "other.txt", "README.md", "a/app.js", "abc/app.js", "app/x.txt",
        "src/main.rs"}},
      {" \t ",
       {"app.js", "myapp.css", "other.txt", "README.md", "a/app.js", "abc/app.js", "app/x.txt",
        "src/main.rs"}},
  };
  for (const auto& c : cases)
    EXPECT_THAT(mention_paths(t.path, c.typed), ElementsAreArray(c.want)) << c.typed;
}

TEST(Mention, AnswersSixtyOfAtMostFiveThousandKept) {
  TempDir t;
  // 5,000 rank-1 files fill the list before the walk reaches the better match one level down.
  make_many(t.path, "aq", 5'000);
  make_files(t.path, {"z/q.txt"});
  // The limit on kept files applies before the ranking, so a better match found later cannot push
  // out an "aq" file. Of those kept, numbers 0 to 59 are answered.
  auto found = mention_paths(t.path, "q");
  ASSERT_EQ(found.size(), 60u);
  EXPECT_EQ(found.front(), "aq00000");
  EXPECT_EQ(found.back(), "aq00059");
  EXPECT_THAT(found, ::testing::Not(::testing::Contains("z/q.txt")));
}

TEST(Mention, TheCommandAnswersOnlyForAPickedFolder) {
  TempDir t;
  fs::create_directories(t.path / "data");
  make_files(t.path / "work", {"notes.md"});
  Runtime runtime{2, 2};
  HeadlessShell shell;
  auto handle = std::make_shared<Application>(shell, runtime, false);
  auto app = std::make_shared<App>();
  app->store = std::make_shared<Store>(t.path / "data");
  handle->registry.put(app);
  // This makes the folder a picked one, and the string it gives back is what the page then sends.
  // "data" exists as well but was never picked, so it is refused below.
  auto picked = read_folders_setting(*app, (t.path / "work").string());
  ASSERT_TRUE(picked) << picked.error();

  const Command command{"mention",
                        run_as_task(mention),
                        {state<App>("app"), arg("folder", Kind::text), arg("typed", Kind::text)}};
  auto call = [&](const std::string& folder) {
    test::PageCall p("mention", json::object{{"folder", folder}, {"typed", "NOTES"}});
    run_command(command, handle, std::move(p.call));
    EXPECT_EQ(p.reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = p.reply.get();
    return r ? json::serialize(*r) : "failed: " + r.error();
  };
  EXPECT_EQ(call(*picked), R"(["notes.md"])");
  EXPECT_EQ(call(""), "failed: Pick a folder first");
  EXPECT_EQ(call((t.path / "data").string()), "failed: Pick that folder again");
}
