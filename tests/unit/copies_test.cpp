/*
 * Checks how a chat gets its own copy of a git folder: a worktree on a new branch, in a folder
 * beside the repository. The first tests feed fixed text to the functions that read git's output,
 * form names and store the list. The rest run real git in a throwaway home: World writes the
 * picked folders into the settings, sends commands by name and gets JSON back. The path that
 * copy_make answers is the handle for looking at, opening and removing the copy, and results are
 * checked on disk, in git and in the saved list.
 */
#include "projects/copies.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <signal.h>

#include "core/commands.h"
#include "page_calls.h"
#include "projects/copy_commands.h"
#include "projects/folders.h"
#include "projects/git_runner.h"
#include "test_support.h"
#include "util/process.h"

using namespace corvella;
using namespace corvella::projects;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;
namespace fs = std::filesystem;

namespace {

// ---- Reading git's answers

TEST(GitAnswers, TheTellingLineOfStandardError) {
  // Warnings, hints and blank lines are passed over, and a carriage return is dropped. A repeated
  // "fatal: " goes entirely, but one behind "error: " stays. An indented hint counts as ordinary
  // text and keeps its blanks. When nothing is left, a fixed text stands in, so the message is
  // never empty.
  struct Case {
    const char* err;
    const char* line;
  } cases[] = {
      {"warning: W\nhint: H\nfatal: fatal: Z", "Z"},
      {"error: A\nfatal: B", "B"},
      {"error: fatal: Z", "fatal: Z"},
      {"", "it did not work"},
      {"fatal: X\r\nwarning: late\r\nhint: more\n   \n", "X"},
      {"  hint: indented lines are not skipped", "  hint: indented lines are not skipped"},
      {"warning: only\nhint: noise", "it did not work"},
  };
  for (const auto& c : cases) EXPECT_EQ(git_error_line(c.err), c.line) << c.err;
}

TEST(GitAnswers, StatusPathsKeepOneEntryPerRename) {
  using namespace std::string_literals;
  // The s suffix keeps the whole listing; as a plain C string it would end at the first zero byte.
  // Each entry is two status characters, a blank and the path, but a rename is followed by its old
  // path without a status. So "old" is skipped, and " M a b" gives "a b".
  std::string listing = "R  new\0old\0 M a b\0?? c\0"s;
  EXPECT_EQ(porcelain_paths(listing), (std::vector<std::string>{"new", "a b", "c"}));
  EXPECT_EQ(porcelain_paths("C  copy\0orig\0?? Ünï dir/x\0"s), (std::vector<std::string>{"copy", "Ünï dir/x"}));
  EXPECT_TRUE(porcelain_paths("").empty());
}

TEST(GitAnswers, CountsAndLines) {
  struct Case {
    const char* text;
    // A leading plus is accepted; anything else that is not wholly a number counts as 0. The last
    // case is one more than 64 bits can hold, and gives 0 instead of wrapping or stopping at the
    // maximum.
    std::uint64_t count;
  } cases[] = {{"3", 3}, {"+3", 3}, {"-1", 0}, {"3x", 0}, {"", 0}, {"+", 0}, {"18446744073709551616", 0}};
  for (const auto& c : cases) EXPECT_EQ(read_count(c.text), c.count) << c.text;
  EXPECT_EQ(output_lines(" a \r\n\n  \nb\n"), (std::vector<std::string>{"a", "b"}));
}

TEST(CopyName, FromTheChatsName) {
  // Names are lowercased and cut at 24 characters. The first would end in "on-mo", so it goes back
  // to the last whole word; the long one is cut inside the word, as going back would leave just
  // "ab". Anything but ASCII letters and digits acts as a separator, and separators at the ends
  // are dropped, so "Über" becomes "ber". A name with nothing left becomes "chat".
  struct Case {
    const char* name;
    const char* copy;
  } cases[] = {
      {"Fix the login page on mobile devices", "fix-the-login-page-on"},
      {"Refactor: API calls!", "refactor-api-calls"},
      {"!!!", "chat"},
      {"Исправить вход", "chat"},
      {"ab-cdefghijklmnopqrstuvwxyz", "ab-cdefghijklmnopqrstuvw"},
      {"--Über  straße--", "ber-stra-e"},
  };
  for (const auto& c : cases) EXPECT_EQ(copy_name(c.name), c.copy) << c.name;
}

TEST(CopyList, ReadsBothFormsAndNothingHalfRead) {
  json::object one{{"path", "/p"}, {"main", "/m"}, {"repo", "/r"}, {"root", "/o"}, {"branch", "corvella/x"}};
  Copy copy{"/p", "/m", "/r", "/o", "corvella/x"};
  // An entry may be an object or a bare array of the five values in the order path, main, repo,
  // root, branch. Writing gives the object form only.
  EXPECT_EQ(read_copy_list(json::array{one, json::array{"/p", "/m", "/r", "/o", "corvella/x"}}).value(),
            (std::vector<Copy>{copy, copy}));
  EXPECT_EQ(write_copy_list({copy}), json::value(json::array{one}));
  EXPECT_EQ(write_copy_list({}), json::value(json::array{}));
  // Comparing the text as well fixes the order of the keys.
  EXPECT_EQ(json::serialize(write_copy_list({copy})),
            R"([{"path":"/p","main":"/m","repo":"/r","root":"/o","branch":"corvella/x"}])");

  json::object no_root = one;
  no_root.erase("root");
  // A good entry in front does not help: one bad entry refuses the whole list. Skipping it instead
  // would lose that copy the next time the list is written.
  json::value bad[] = {json::value("copies"), json::array{one, no_root}, json::array{one, json::array{"/p", "/m"}},
                       json::array{one, 5}, json::array{json::object{{"path", 1}, {"main", "/m"}, {"repo", "/r"},
                                                                     {"root", "/o"}, {"branch", "b"}}}};
  for (const auto& v : bad) EXPECT_FALSE(read_copy_list(v)) << json::serialize(v);
}

TEST(CopiesFolder, BesideTheRepository) {
  EXPECT_EQ(copies_folder("/code/App").value(), fs::path("/code/App-corvella"));
  // With the trailing slash the last part of the path is empty, so simply adding the suffix would
  // give a folder inside the repository.
  EXPECT_EQ(copies_folder("/code/App/").value(), fs::path("/code/App-corvella"));
  EXPECT_EQ(copies_folder("/").error(), "A whole drive cannot have a copy. Pick a folder on it.");
}

// ---- Real git in temporary repositories

using test::git_path;

// A home of its own, no system git settings, and a repository variable that must not reach any run.
struct World : test::GitHome {
  ScopedEnv global{"GIT_CONFIG_GLOBAL", nullptr};
  // Git obeys this variable, so any run that inherited it would fail to find a repository. The
  // tests passing at all shows that it is taken out.
  ScopedEnv dir{"GIT_DIR", "/nonexistent"};
  ScopedEnv work_tree{"GIT_WORK_TREE", "/nonexistent"};
  // Not among the five named variables, but git clears it when it moves to another repository: left in
  // place it would give every run an identity that the user does not have.
  ScopedEnv config_count{"GIT_CONFIG_COUNT", "2"};
  // With a count of 2, git reads the pairs numbered 0 and 1 as settings. If they leaked through,
  // commits would carry the name "Hook" where the tests expect "Corvella" or the user's own name.
  ScopedEnv config_key0{"GIT_CONFIG_KEY_0", "user.name"};
  ScopedEnv config_value0{"GIT_CONFIG_VALUE_0", "Hook"};
  ScopedEnv config_key1{"GIT_CONFIG_KEY_1", "user.email"};
  ScopedEnv config_value1{"GIT_CONFIG_VALUE_1", "hook@example.com"};
  ScopedEnv config{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv data{"XDG_DATA_HOME", nullptr};
  ScopedEnv hidden{"CORVELLA_HIDDEN", nullptr};
  // The App is given a bare pointer to this, so it is declared earlier and destroyed later than
  // app.
  Runtime runtime{2, 2};
  HeadlessShell shell;
  AppHandle handle = std::make_shared<Application>(shell, runtime, true);
  std::shared_ptr<App> app = std::make_shared<App>();

  World() {
    fs::create_directories(home / ".corvella");
    // The folder is created first, and the App goes into the registry last, when its store and
    // runtime are set.
    app->store = std::make_shared<Store>(home / ".corvella");
    app->runtime = &runtime;
    handle->registry.put(app);
    if (git_path().empty()) ADD_FAILURE() << "git is not installed";
  }

  // A repository on "main", with a first commit of `files` unless there are none.
  fs::path repo(const std::string& name, const std::vector<std::string>& files = {"a.txt", "b.txt"}) {
    // Repositories share the folder "work", so the copies of "App" land in "work/App-corvella".
    fs::path top = root / "work" / name;
    std::vector<std::pair<std::string, std::string>> written;
    written.reserve(files.size());
    for (const auto& f : files) written.emplace_back(f, f + "\n");
    repo_at(top, written);
    return top;
  }
  // Without this call the user has no git identity, and commits fall back to the application's.
  void identity() { test::write_file(home / ".gitconfig", "[user]\n\tname = Own Name\n\temail = own@example.com\n"); }
  // Stands in for the user picking folders by writing the settings file directly.
  void pick(const std::vector<fs::path>& folders) {
    json::array list;
    for (const auto& f : folders) list.emplace_back(f.native());
    // The write below replaces the whole section, so the saved copies are read first and put back;
    // otherwise they would be forgotten.
    auto settings = setting_value(*app->store, "copies");
    json::object s{{"folders", list}};
    if (settings) s["copies"] = *settings;
    test::write_file(section_path(app->store->folder, "settings"), json::serialize(s));
  }

  Result<json::value> call(std::string name, json::object args) {
    return test::dispatch_call(handle, std::move(name), std::move(args), std::chrono::seconds(60));
  }
  // For calls that must succeed. A failure is recorded with its message and null is returned, so
  // the test goes on.
  json::value ok(std::string name, json::object args) {
    auto r = call(std::move(name), std::move(args));
    EXPECT_TRUE(r) << r.error();
    return r.value_or(nullptr);
  }
  // The reverse of ok: an unexpected success is recorded, and the empty string returned matches no
  // expected message.
  std::string refused(std::string name, json::object args) {
    auto r = call(std::move(name), std::move(args));
    EXPECT_FALSE(r) << json::serialize(*r);
    return r ? "" : r.error();
  }
  // Null means that no list was ever stored; after the last copy is removed the list is there but
  // empty.
  json::value copies() { return setting_value(*app->store, "copies").value_or(nullptr); }
  // Whether `git worktree list` shows a worktree at `folder`.
  bool listed(const fs::path& top, const fs::path& folder) {
    // The line breaks make the match cover a whole line, so a worktree at ".../one-2" is not taken
    // for ".../one". One is added at the end because git() returns its output without the last
    // one.
    return (git(top, {"worktree", "list", "--porcelain"}) + "\n").find("worktree " + folder.native() + "\n") !=
           std::string::npos;
  }
  bool has_branch(const fs::path& top, const std::string& branch) {
    // The command prints nothing and answers by its exit code. A git that could not be run counts
    // as no branch.
    auto run = git_for_copies(top, {"show-ref", "--verify", "--quiet", "refs/heads/" + branch});
    return run && run->success;
  }
};

std::string text_of(const json::value& v, const char* key) { return std::string(v.at(key).as_string()); }

TEST(CopyCommands, MakeLookAndRemoveKeepTheWork) {
  World w;
  fs::path top = w.repo("App");
  fs::path outside = w.root / "plain";
  fs::create_directories(outside);
  w.pick({top, outside});

  EXPECT_EQ(w.ok("copy_can", {{"folder", top.native()}}), json::value(true));
  // The folder is picked but not in git, and the answer is a plain false, not an error.
  EXPECT_EQ(w.ok("copy_can", {{"folder", outside.native()}}), json::value(false));
  EXPECT_EQ(w.ok("copy_can", {{"folder", ""}}), json::value(false));

  json::value made = w.ok("copy_make", {{"folder", top.native()}, {"name", "Fix the login page on mobile devices"}});
  fs::path copies = w.root / "work" / "App-corvella";
  // For the top of a repository, path equals root and main equals repo; they differ for a
  // subfolder.
  EXPECT_EQ(json::serialize(made),
            json::serialize(json::object{{"path", (copies / "fix-the-login-page-on").native()},
                                         {"main", top.native()},
                                         {"repo", top.native()},
                                         {"root", (copies / "fix-the-login-page-on").native()},
                                         {"branch", "corvella/fix-the-login-page-on"}}));
  EXPECT_EQ(w.copies(), json::value(json::array{made}));
  EXPECT_TRUE(w.listed(top, copies / "fix-the-login-page-on"));
  // A copy's own folder passes the folder check of every other command, but gets no copy of its own.
  const std::string path = text_of(made, "path");
  EXPECT_EQ(check_picked_folder(*w.app, path).value(), std::optional<fs::path>(path));
  EXPECT_EQ(w.ok("copy_can", {{"folder", path}}), json::value(false));

  json::value second = w.ok("copy_make", {{"folder", top.native()}, {"name", "Fix the login page on mobile devices"}});
  // The first copy has taken both the folder and the branch name, so the second gets a number.
  EXPECT_EQ(text_of(second, "branch"), "corvella/fix-the-login-page-on-2");

  // One commit of its own, then two uncommitted changes.
  fs::path root = text_of(made, "root");
  test::write_file(root / "a.txt", "changed\n");
  w.commit(root, "own work");
  test::write_file(root / "b.txt", "changed too\n");
  test::write_file(root / "new file.txt", "new\n");
  // The changed tracked file and the new untracked one make 2, and the commit made in the copy is
  // the 1 ahead. "into" is the branch checked out in the main folder.
  EXPECT_EQ(json::serialize(w.ok("copy_look", {{"path", path}})),
            R"({"branch":"corvella/fix-the-login-page-on","changed":2,"ahead":1,"merged":false,"into":"main"})");

  // Without "sure" the command only asks: it returns what is at stake and touches nothing.
  EXPECT_EQ(json::serialize(w.ok("copy_remove", {{"path", path}, {"sure", false}})),
            R"({"ask":{"changed":2,"ahead":1,"ignored":0,"ignoredNames":[]}})");
  EXPECT_TRUE(fs::exists(root / "new file.txt"));

  // With "sure" the uncommitted changes are first committed to the branch, and only then does the
  // folder go. "kept" names the branch that now holds the work.
  EXPECT_EQ(json::serialize(w.ok("copy_remove", {{"path", path}, {"sure", true}})),
            R"({"removed":true,"kept":"corvella/fix-the-login-page-on"})");
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(w.listed(top, root));
  // The work stays on the branch, committed in the application's name since the user has none.
  EXPECT_EQ(w.git(top, {"log", "-1", "--format=%an|%s", "corvella/fix-the-login-page-on"}),
            "Corvella|Corvella: kept before removing the copy");
  // The file was never committed by hand, so finding it here proves that untracked files are kept
  // too.
  EXPECT_EQ(w.git(top, {"show", "corvella/fix-the-login-page-on:new file.txt"}), "new");
  EXPECT_EQ(w.copies(), json::value(json::array{second}));

  // A clean copy with nothing the main folder lacks goes without a question, with its branch.
  EXPECT_EQ(json::serialize(w.ok("copy_remove", {{"path", text_of(second, "path")}, {"sure", false}})),
            R"({"removed":true,"kept":null})");
  EXPECT_FALSE(w.has_branch(top, "corvella/fix-the-login-page-on-2"));
  EXPECT_FALSE(fs::exists(copies));  // its last copy went
  EXPECT_EQ(w.copies(), json::value(json::array{}));
  EXPECT_EQ(w.refused("copy_look", {{"path", path}}), "Corvella does not know that copy");
}

// What git ignores is in no commit and would go with the folder: a copy holding any is never removed
// before the question has named it, even when it is clean and merged.
TEST(CopyCommands, FilesThatGitIgnoresAreNamedBeforeTheCopyGoes) {
  World w;
  fs::path top = w.repo("App");
  test::write_file(top / ".gitignore", "local.env\nbuild/\n*.log\n");
  // Committed before the copy is made, so the new worktree has the same ignore rules.
  w.commit(top, "ignore");
  w.pick({top});
  json::value made = w.ok("copy_make", {{"folder", top.native()}, {"name", "Env"}});
  const std::string path = text_of(made, "path");
  fs::path root = text_of(made, "root");
  test::write_file(root / "local.env", "TOKEN=1\n");
  fs::create_directories(root / "build" / "obj");
  // An ignored folder counts once, however much it holds, so "build/" and "local.env" make 2.
  // Neither shows up under "changed".
  test::write_file(root / "build" / "obj" / "a.o", "o");
  EXPECT_EQ(json::serialize(w.ok("copy_remove", {{"path", path}, {"sure", false}})),
            R"({"ask":{"changed":0,"ahead":0,"ignored":2,"ignoredNames":["build/","local.env"]}})");
  EXPECT_EQ(test::read_file(root / "local.env"), "TOKEN=1\n");

  // Many are counted, and the first twenty named.
  for (int i = 0; i < 30; ++i) test::write_file(root / ("run" + std::to_string(100 + i) + ".log"), "x");
  json::value asked = w.ok("copy_remove", {{"path", path}, {"sure", false}});
  // The 30 logs, run100 to run129, join the two from before.
  EXPECT_EQ(asked.at("ask").at("ignored"), json::value(32));
  EXPECT_EQ(asked.at("ask").at("ignoredNames").as_array().size(), 20u);
  EXPECT_TRUE(fs::exists(root / "run129.log"));

  // Once the user has seen them named and agreed, the copy goes.
  EXPECT_EQ(json::serialize(w.ok("copy_remove", {{"path", path}, {"sure", true}})),
            R"({"removed":true,"kept":null})");
  EXPECT_FALSE(fs::exists(root));
}

TEST(CopyCommands, ASubfolderWithBlanksAndLettersAndAnUntrackedOne) {
  World w;
  w.identity();
  // Blanks and letters outside ASCII, since git quotes and escapes such paths in its ordinary
  // output.
  fs::path top = w.repo("Übung mit Leerzeichen", {"src dir/Ünï/x.txt", "README"});
  fs::path sub = top / "src dir" / "Ünï";
  fs::path untracked = top / "fresh";
  fs::create_directories(untracked);
  test::write_file(untracked / "y.txt", "y\n");
  w.pick({sub, untracked});

  json::value made = w.ok("copy_make", {{"folder", sub.native()}, {"name", "Ünï"}});
  fs::path root = text_of(made, "root");
  // The name is "Ünï", and both accented letters act as separators, which leaves "n".
  EXPECT_EQ(text_of(made, "branch"), "corvella/n");
  // The chat works in the same subfolder within the worktree, while root is the worktree's top.
  EXPECT_EQ(text_of(made, "path"), (root / "src dir" / "Ünï").native());
  EXPECT_EQ(text_of(made, "main"), sub.native());

  // With the user's own identity the kept work is committed in the user's name.
  test::write_file(fs::path(text_of(made, "path")) / "x.txt", "mine\n");
  // The branch had no commit of its own; the one made on removal is what makes it worth keeping.
  EXPECT_EQ(w.ok("copy_remove", {{"path", text_of(made, "path")}, {"sure", true}}).at("kept"), json::value("corvella/n"));
  EXPECT_EQ(w.git(top, {"log", "-1", "--format=%an", "corvella/n"}), "Own Name");

  // Git brings nothing of a folder it does not track: the new worktree and branch are taken away again.
  EXPECT_EQ(w.refused("copy_make", {{"folder", untracked.native()}, {"name", "try"}}),
            "The folder fresh is not in git yet, so it cannot have its own copy. Commit it once first.");
  EXPECT_FALSE(w.has_branch(top, "corvella/try"));
  EXPECT_FALSE(w.listed(top, top.parent_path() / "Übung mit Leerzeichen-corvella" / "try"));
  // The earlier copy is gone as well, so the shared copies folder must not stay behind empty.
  EXPECT_FALSE(fs::exists(top.parent_path() / "Übung mit Leerzeichen-corvella"));
  EXPECT_EQ(w.copies(), json::value(json::array{}));
}

TEST(CopyCommands, FoldersThatCannotHaveACopy) {
  World w;
  fs::path empty = w.repo("Empty", {});
  fs::path outside = w.root / "plain";
  fs::create_directories(outside);
  fs::path unpicked = w.repo("Unpicked");
  w.pick({empty, outside});

  // The quick check does not ask for a commit; only making the copy does, and then it gives the
  // reason.
  EXPECT_EQ(w.ok("copy_can", {{"folder", empty.native()}}), json::value(true));
  EXPECT_EQ(w.refused("copy_make", {{"folder", empty.native()}, {"name", "x"}}),
            "This git folder has no commit yet. Commit once, then a chat can have its own copy.");
  EXPECT_EQ(w.refused("copy_make", {{"folder", outside.native()}, {"name", "x"}}),
            "This folder is not a git folder, so it cannot have its own copy");
  EXPECT_EQ(w.refused("copy_make", {{"folder", ""}, {"name", "x"}}), "This chat has no folder");
  // A perfectly good repository, but not among the picked folders, so it is refused before git
  // matters.
  EXPECT_EQ(w.refused("copy_make", {{"folder", unpicked.native()}, {"name", "x"}}), "Pick that folder again");
  EXPECT_EQ(w.ok("copy_can", {{"folder", unpicked.native()}}), json::value(false));
}

TEST(CopyCommands, TakenNamesGetANumber) {
  World w;
  fs::path top = w.repo("App");
  w.pick({top});
  fs::path copies = top.parent_path() / "App-corvella";
  fs::create_directories(copies);
  // Either obstacle alone is enough: here an entry with that name and no branch, below a branch
  // with no folder.
  test::write_file(copies / "taken", "a file counts too");
  w.git(top, {"branch", "corvella/branched"});

  EXPECT_EQ(text_of(w.ok("copy_make", {{"folder", top.native()}, {"name", "Taken"}}), "branch"), "corvella/taken-2");
  EXPECT_EQ(text_of(w.ok("copy_make", {{"folder", top.native()}, {"name", "branched"}}), "branch"),
            "corvella/branched-2");

  test::write_file(copies / "full", "");
  // With "full" itself, 99 names are taken, and the search gives up after "-99" rather than going
  // on to 100.
  for (int n = 2; n <= 99; ++n) test::write_file(copies / ("full-" + std::to_string(n)), "");
  EXPECT_EQ(w.refused("copy_make", {{"folder", top.native()}, {"name", "full"}}),
            "There are too many copies with this name");
}

TEST(CopyCommands, AnUnreadableListIsNeverWrittenOver) {
  World w;
  fs::path top = w.repo("App");
  // One value is not a list at all; the other is a list whose only entry lacks repo, root and
  // branch.
  json::value stored[] = {json::value("copies"), json::array{json::object{{"path", "/p"}, {"main", "/m"}}}};
  for (const auto& value : stored) {
    // The folder is picked properly, so the saved list is the only thing to object to.
    test::write_file(section_path(w.app->store->folder, "settings"),
                     json::serialize(json::object{{"folders", json::array{json::value(top.native())}}, {"copies", value}}));
    std::string before = test::read_file(section_path(w.app->store->folder, "settings"));
    EXPECT_NE(w.refused("copy_make", {{"folder", top.native()}, {"name", "x"}}).find("cannot read its saved list"),
              std::string::npos);
    EXPECT_EQ(test::read_file(section_path(w.app->store->folder, "settings")), before);
    EXPECT_FALSE(fs::exists(top.parent_path() / "App-corvella"));
    // Plain readers of the list get no paths instead of an error.
    EXPECT_TRUE(copy_paths(*w.app->store).empty());
  }
}

TEST(CopyCommands, CopiesFoundByTheirExactPath) {
  World w;
  fs::path top = w.repo("App");
  w.pick({top});
  std::string path = text_of(w.ok("copy_make", {{"folder", top.native()}, {"name", "look"}}), "path");
  std::string upper = path;
  // "look" becomes "looK". Neither a change of case nor a trailing slash finds the copy, so
  // callers must send back the path exactly as they got it.
  upper.back() = 'K';
  for (const auto& other : {upper, path + "/"})
    EXPECT_EQ(w.refused("copy_look", {{"path", other}}), "Corvella does not know that copy") << other;
  EXPECT_EQ(copy_paths(*w.app->store), std::vector<std::string>{path});

  {
    // World removes this variable, so the opener test below runs with it unset.
    ScopedEnv hidden{"CORVELLA_HIDDEN", ""};
    EXPECT_EQ(w.ok("copy_open", {{"path", path}}), json::value(nullptr));
  }
  EXPECT_EQ(w.refused("copy_open", {{"path", "/nowhere"}}), "Corvella does not know that copy");

  // A copy deleted by hand: gone to look at, and removed through git's prune.
  fs::remove_all(path);
  // With no folder to examine, the answer leaves out the counts and says only that it is gone.
  EXPECT_EQ(json::serialize(w.ok("copy_look", {{"path", path}})), R"({"branch":"corvella/look","gone":true})");
  // Nothing can be lost any more, so it does not ask first, and the branch goes because it has no
  // work of its own.
  EXPECT_EQ(json::serialize(w.ok("copy_remove", {{"path", path}, {"sure", false}})), R"({"removed":true,"kept":null})");
  EXPECT_FALSE(w.listed(top, path));
}

// An opener that notes what it was asked to open and leaves a program behind holding its output, as a
// file browser started by it may do; or one that fails.
TEST(CopyCommands, OpenWaitsOnlyForTheOpener) {
  World w;
  fs::path top = w.repo("App");
  w.pick({top});
  std::string path = text_of(w.ok("copy_make", {{"folder", top.native()}, {"name", "open"}}), "path");
  auto bash = find_program("bash");
  ASSERT_TRUE(bash);
  fs::path bin = w.root / "bin", asked = w.root / "asked", left = w.root / "left";
  fs::create_directories(bin);
  auto opener = [&](const std::string& body) {
    // The script names its shell by full path, so starting it does not depend on where bash is
    // installed.
    test::write_file(bin / "xdg-open", "#!" + bash->native() + "\n" + body);
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  };
  // The folder goes in front, so this xdg-open is found before a real one, while git and sleep are
  // still found behind it.
  std::string path_env = bin.native() + ":" + std::getenv("PATH");
  ScopedEnv with_opener{"PATH", path_env.c_str()};

  // Notes its first argument, then leaves a sleep running that holds the inherited output open,
  // and stores its process number so that the test can end it. Waiting for the output to close
  // would take 30 seconds, which the limit of 10 below would catch.
  opener("printf %s \"$1\" > '" + asked.native() + "'\nsleep 30 &\necho $! > '" + left.native() + "'\n");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(w.ok("copy_open", {{"path", path}}), json::value(nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(test::read_file(asked), path);
  ::kill(std::stoi(test::read_file(left)), SIGKILL);

  opener("exit 3\n");
  EXPECT_EQ(w.refused("copy_open", {{"path", path}}), "The folder did not open: xdg-open ended with code 3");
}

TEST(CopyCommands, DetachedHeadHasNoBranchToBringInto) {
  World w;
  fs::path top = w.repo("App");
  w.pick({top});
  std::string path = text_of(w.ok("copy_make", {{"folder", top.native()}, {"name", "d"}}), "path");
  // Detaches the main folder, not the copy. Asking for its branch is then an error, but looking at
  // the copy still works and gives null for "into".
  w.git(top, {"checkout", "-q", "--detach"});
  EXPECT_EQ(current_branch(top).error(),
            "Your own folder is not on a branch right now, so there is nothing to bring the changes into. Check out a "
            "branch first.");
  EXPECT_EQ(w.ok("copy_look", {{"path", path}}).at("into"), json::value(nullptr));
}

// Uses the worktree functions without commands or a saved list, so only git and the disk decide.
TEST(Worktrees, OnTheirOwn) {
  World w;
  fs::path top = w.repo("Team");
  fs::path copies = copies_folder(top).value();
  fs::path one = add_worktree(top, copies / "one", "task/one", "HEAD").value();
  fs::path two = add_worktree(top, copies / "two", "task/two", "HEAD").value();
  // The folder "three" is free; the branch is what stands in the way. Git's own reason comes
  // through with "Git: " in place of its "fatal: ".
  EXPECT_EQ(add_worktree(top, copies / "three", "task/one", "HEAD").error(),
            "Git: a branch named 'task/one' already exists");

  test::write_file(one / "untracked.txt", "u\n");
  EXPECT_EQ(remove_worktree(top, one).error(), "it has changes that are not committed");
  EXPECT_TRUE(fs::exists(one / "untracked.txt"));
  fs::remove(one / "untracked.txt");
  // Nor is a copy with what git ignores taken away: the reason names it.
  test::write_file(top / ".git" / "info" / "exclude", "*.env\n");
  test::write_file(one / "local.env", "e\n");
  EXPECT_EQ(remove_worktree(top, one).error(),
            "it holds files that git ignores, which would be lost with it (local.env)");
  EXPECT_TRUE(fs::exists(one / "local.env"));
  fs::remove(one / "local.env");
  EXPECT_TRUE(remove_worktree(top, one));
  EXPECT_TRUE(fs::exists(copies));  // the other copy is still in it
  // Deleted by hand: removal must still clear git's record of it and, as it was the last copy, the
  // copies folder.
  fs::remove_all(two);
  EXPECT_TRUE(remove_worktree(top, two));
  EXPECT_FALSE(fs::exists(copies));
  EXPECT_FALSE(w.listed(top, one));
  EXPECT_FALSE(w.listed(top, two));
  // Removing a worktree leaves its branch; dropping branches without work is left to the
  // copy_remove command.
  EXPECT_TRUE(w.has_branch(top, "task/one"));
}

TEST(GitRunner, CommitsOnlyWhatThereIs) {
  World w;
  fs::path top = w.repo("App");
  // Nothing to commit is a success with the value false, so callers can tell it from a failure.
  EXPECT_EQ(commit_as_app(top, "nothing"), Result<bool>(false));
  // A user name without an e-mail address is no identity: both of ours are given.
  test::write_file(w.home / ".gitconfig", "[user]\n\tname = Half\n");
  test::write_file(top / "c.txt", "c\n");
  EXPECT_EQ(commit_as_app(top, "Corvella: keep"), Result<bool>(true));
  EXPECT_EQ(w.git(top, {"log", "-1", "--format=%an <%ae>|%s"}), "Corvella <corvella@corvella.invalid>|Corvella: keep");
  EXPECT_EQ(changed_files(top).value(), std::vector<std::string>{});
  // With -q git fails without a word, so the fixed text of git_error_line takes the place of a
  // reason.
  EXPECT_EQ(git_checked(top, {"rev-parse", "--verify", "-q", "nothere"}).error(), "Git: it did not work");
  // Standard input is the null device: git reads nothing and never waits for more.
  EXPECT_EQ(git_checked(top, {"hash-object", "--stdin"}).value(), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  // The message repeats the path as it was given, with its "..", and not in a tidied form.
  EXPECT_EQ(canonical_path(w.root / "x" / ".." / "gone").error(), (w.root / "x" / ".." / "gone").native() + " is not there any more");
  auto place = repo_place(top / ".").value();
  // The trailing "." is resolved away, and the prefix is empty because the folder is itself the
  // top.
  EXPECT_EQ(place.top, top);
  EXPECT_EQ(place.prefix, "");
}

TEST(GitRunner, NoGitOnThePath) {
  World w;
  fs::path top = w.repo("App");
  w.pick({top});
  TempDir empty;
  // Set only after the repository is made, since that needs git too. The folder is empty, so no
  // program can be found.
  ScopedEnv path{"PATH", empty.path.c_str()};
  EXPECT_EQ(git_for_copies(top, {"status"}).error(), no_git_text);
  EXPECT_FALSE(repo_place(top));
  // The check just says no, while making a copy, below, tells the user that git is missing.
  EXPECT_EQ(w.ok("copy_can", {{"folder", top.native()}}), json::value(false));
  EXPECT_EQ(w.refused("copy_make", {{"folder", top.native()}, {"name", "x"}}), no_git_text);
}

}  // namespace
