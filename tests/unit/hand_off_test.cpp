#include "projects/hand_off.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <sys/stat.h>

#include "core/commands.h"
#include "page_calls.h"
#include "projects/copies.h"
#include "projects/copy_commands.h"
#include "projects/git_runner.h"
#include "store/settings.h"
#include "test_support.h"
#include "util/process.h"

using namespace corvella;
using namespace corvella::projects;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;
namespace fs = std::filesystem;

namespace {

TEST(HandOffMessage, FromTheChatsTitle) {
  const std::string hundred(100, 'x');
  struct Case {
    std::string title, message;
  } cases[] = {
      {"Fix the login page", "Corvella: Fix the login page"},
      {"   \t ", "Corvella: changes from a chat"},
      {"", "Corvella: changes from a chat"},
      {"  Fix\nthe\r\n  login\tpage  ", "Corvella: Fix the login page"},
      {hundred, "Corvella: " + std::string(60, 'x')},
      // Cut after the runs are made single, and by characters, never inside one.
      {std::string(30, 'a') + "     " + std::string(40, 'b'), "Corvella: " + std::string(30, 'a') + " " + std::string(29, 'b')},
      {std::string(59, 'a') + "ü and more", "Corvella: " + std::string(59, 'a') + "ü"},
  };
  for (const auto& c : cases) EXPECT_EQ(hand_off_message(c.title), c.message) << c.title;
}

// ---- Real git in temporary repositories

using test::git_path;

// A home of its own without git settings, a repository variable that must not reach any run, and the
// copy commands behind the dispatcher as the page calls them.
struct World : test::GitHome {
  ScopedEnv global{"GIT_CONFIG_GLOBAL", nullptr};
  ScopedEnv dir{"GIT_DIR", "/nonexistent"};
  ScopedEnv config{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv hidden{"CORVELLA_HIDDEN", nullptr};
  Runtime runtime{2, 2};
  HeadlessShell shell;
  AppHandle handle = std::make_shared<Application>(shell, runtime, true);
  std::shared_ptr<App> app = std::make_shared<App>();

  World() {
    fs::create_directories(home / ".corvella");
    app->store = std::make_shared<Store>(home / ".corvella");
    app->runtime = &runtime;
    handle->registry.put(app);
    if (git_path().empty()) ADD_FAILURE() << "git is not installed";
  }

  // A repository on "main" with a first commit, picked as a chat's folder, and a copy of it.
  std::pair<fs::path, Copy> repo_with_copy(const std::string& name, const std::vector<std::string>& files) {
    fs::path top = root / "work" / name;
    std::vector<std::pair<std::string, std::string>> written;
    written.reserve(files.size());
    for (const auto& f : files) written.emplace_back(f, f + "\n");
    repo_at(top, written);
    test::write_file(section_path(app->store->folder, "settings"),
                     json::serialize(json::object{{"folders", json::array{json::value(top.native())}}}));
    auto made = copy_make(*app, top.native(), "Fix the login page");
    EXPECT_TRUE(made) << made.error();
    auto copy = read_copy_list(json::array{made.value_or(nullptr)});
    EXPECT_TRUE(copy);
    return {top, copy ? copy->front() : Copy{}};
  }

  Result<json::value> hand_off(const Copy& copy, const std::string& title) {
    return test::dispatch_call(handle, "copy_hand_off", json::object{{"path", copy.path}, {"title", title}},
                               std::chrono::seconds(60));
  }
  std::string answer(const Copy& copy, const std::string& title = "Fix the login page") {
    auto r = hand_off(copy, title);
    return r ? json::serialize(*r) : "failed: " + r.error();
  }

  // What the user sees of the main folder: its commit and its whole status.
  std::string state(const fs::path& top) {
    return git(top, {"rev-parse", "HEAD"}) + "\n" + git(top, {"status", "--porcelain=v2", "--branch"});
  }
  // The copy's work is committed: nothing is left uncommitted there, and the branch's last commit has it.
  void expect_committed(const Copy& copy, const std::string& file, const std::string& text) {
    EXPECT_EQ(git(copy.root, {"status", "--porcelain"}), "");
    EXPECT_EQ(git(copy.repo, {"log", "-1", "--format=%s", copy.branch}), "Corvella: Fix the login page");
    EXPECT_EQ(git(copy.repo, {"show", copy.branch + ":" + file}), text);
  }
};

TEST(HandOff, MergesTheCopysWorkAndThenHasNothingNew) {
  World w;
  auto [top, copy] = w.repo_with_copy("App", {"a.txt", "b.txt"});
  // The main folder moved on meanwhile, so the merge is a real one with its own commit.
  test::write_file(top / "main.txt", "main's own file\n");
  w.commit(top, "main moves on");
  test::write_file(fs::path(copy.root) / "a.txt", "from the copy\n");
  test::write_file(fs::path(copy.root) / "new file.txt", "new\n");
  // An uncommitted edit of a file that the copy left alone does not stop the hand-off.
  test::write_file(top / "b.txt", "the user's own edit\n");

  EXPECT_EQ(w.answer(copy, "  Fix  the\nlogin page "),
            R"({"done":true,"files":["a.txt","new file.txt"],"into":"main"})");
  // The user has no git identity here: the merge commit, like the copy's, is made in Corvella's name.
  EXPECT_EQ(w.git(top, {"log", "-1", "--format=%an|%s"}),
            "Corvella|Corvella: Fix the login page (handed off from corvella/fix-the-login-page)");
  EXPECT_EQ(w.git(top, {"rev-list", "--count", "--merges", "HEAD"}), "1");
  EXPECT_EQ(test::read_file(top / "a.txt"), "from the copy\n");
  EXPECT_EQ(test::read_file(top / "b.txt"), "the user's own edit\n");
  w.expect_committed(copy, "a.txt", "from the copy");

  // Already merged: nothing is committed or merged, and the main folder stays as it is.
  std::string before = w.state(top);
  EXPECT_EQ(w.answer(copy), R"({"done":true,"nothing":true,"into":"main","files":[]})");
  EXPECT_EQ(w.state(top), before);
}

TEST(HandOff, TheTrialMergeAndTheBusyCheckLeaveTheMainFolderAlone) {
  World w;
  // A name with a quote, a backslash and a line break: the listings without -z would quote it.
  const std::string odd = "say \"hi\"\\ now\nplease.txt";
  auto [top, copy] = w.repo_with_copy("App", {"a.txt", odd});

  // A conflict with a commit made in the main folder meanwhile.
  for (const auto& f : {"a.txt", odd.c_str()}) test::write_file(top / f, "main's line\n");
  w.commit(top, "main moves on");
  for (const auto& f : {"a.txt", odd.c_str()}) test::write_file(fs::path(copy.root) / f, "the copy's line\n");
  std::string before = w.state(top);
  EXPECT_EQ(w.answer(copy),
            json::serialize(json::object{{"conflict", json::array{"a.txt", json::value(odd)}}, {"into", "main"}}));
  EXPECT_EQ(w.state(top), before);
  w.expect_committed(copy, "a.txt", "the copy's line");

  // The copy starts again from the main folder's commit, and now changes the odd file, which the user is
  // also editing in the main folder.
  w.git(copy.root, {"reset", "-q", "--hard", "main"});
  test::write_file(fs::path(copy.root) / odd, "the copy's edit\n");
  test::write_file(top / odd, "the user's edit\n");
  before = w.state(top);
  json::value busy = w.hand_off(copy, "Fix the login page").value_or(nullptr);
  EXPECT_EQ(json::serialize(busy), json::serialize(json::object{{"busy", json::array{json::value(odd)}}, {"into", "main"}}));
  EXPECT_EQ(w.state(top), before);
  EXPECT_EQ(test::read_file(top / odd), "the user's edit\n");
  w.expect_committed(copy, odd, "the copy's edit");
}

// A git that has no merge-tree --write-tree, standing in front of the real one on PATH.
struct OldGit {
  fs::path bin;
  std::optional<ScopedEnv> path;
  explicit OldGit(const fs::path& root) : bin(root / "old-git") {
    fs::create_directories(bin);
    auto bash = find_program("bash");
    EXPECT_TRUE(bash);
    test::write_file(bin / "git", "#!" + bash.value_or("/bin/bash").native() +
                                      "\nfor a in \"$@\"; do [ \"$a\" = merge-tree ] && { echo 'usage: git "
                                      "merge-tree <base> <b1> <b2>' >&2; exit 129; }; done\nexec '" +
                                      git_path().native() + "' \"$@\"\n");
    ::chmod((bin / "git").c_str(), 0755);
    path.emplace("PATH", (bin.native() + ":" + std::getenv("PATH")).c_str());
  }
};

TEST(HandOff, WithoutTheTrialTheRealMergeDecides) {
  World w;
  auto [top, copy] = w.repo_with_copy("App", {"a.txt", "b.txt", "c.txt"});
  OldGit old(w.root);

  // A clean change goes on to the real merge.
  test::write_file(fs::path(copy.root) / "b.txt", "b from the copy\n");
  EXPECT_EQ(w.answer(copy), R"({"done":true,"files":["b.txt"],"into":"main"})");
  EXPECT_EQ(test::read_file(top / "b.txt"), "b from the copy\n");

  // A conflicting one in a main folder with no other changes is aborted: the folder is as it was.
  test::write_file(top / "a.txt", "main's line\n");
  w.commit(top, "main moves on");
  test::write_file(fs::path(copy.root) / "a.txt", "the copy's line\n");
  std::string before = w.state(top);
  EXPECT_EQ(w.answer(copy), R"({"conflict":["a.txt"],"into":"main","left":false})");
  EXPECT_EQ(w.state(top), before);
  w.expect_committed(copy, "a.txt", "the copy's line");

  // With the user's own uncommitted work beside it, the merge stays open for the user to finish, the
  // user's edit is kept, and the next hand-off stops at the open merge.
  test::write_file(top / "c.txt", "the user's own edit\n");
  EXPECT_EQ(w.answer(copy), R"({"conflict":["a.txt"],"into":"main","left":true})");
  EXPECT_EQ(test::read_file(top / "c.txt"), "the user's own edit\n");
  EXPECT_NE(test::read_file(top / "a.txt").find("<<<<<<<"), std::string::npos);
  EXPECT_EQ(w.answer(copy),
            "failed: Your own folder is in the middle of a merge. Finish or stop that merge first, then hand off "
            "again.");
}

TEST(HandOff, RefusalsBeforeAnythingIsCommitted) {
  World w;
  auto [top, copy] = w.repo_with_copy("App", {"a.txt"});
  test::write_file(fs::path(copy.root) / "a.txt", "the copy's line\n");

  w.git(top, {"checkout", "-q", "--detach"});
  EXPECT_EQ(w.answer(copy),
            "failed: Your own folder is not on a branch right now, so there is nothing to bring the changes into. "
            "Check out a branch first.");
  EXPECT_EQ(w.git(copy.root, {"status", "--porcelain"}), " M a.txt");
  w.git(top, {"checkout", "-q", "main"});

  Copy unknown = copy;
  unknown.path += "-other";
  EXPECT_EQ(w.answer(unknown), "failed: Corvella does not know that copy");

  fs::remove_all(copy.root);
  EXPECT_EQ(w.answer(copy), "failed: The copy is not there any more");
}

}  // namespace
