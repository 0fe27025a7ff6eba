/*
 * Checks which folders may be chosen as a project, and how a choice is remembered and later
 * trusted, inside a throwaway home folder. check_folder_choice judges a path by where it really
 * leads, read_folders_setting makes the same kind of check and stores the canonical path in the
 * "settings" section, and check_picked_folder accepts a text that this list, a "copies" record or
 * team_copy_folders() vouches for. The last test runs the folder command from the dialog to the
 * stored setting. The environment and team_copy_folders() outlive a single test, so Tree sets them
 * up for each one.
 */
#include "projects/folders.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "page_calls.h"
#include "test_support.h"

using namespace corvella;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;
namespace fs = std::filesystem;

namespace {

// The tests compare these texts whole, so a case shows which rule refused the folder, not just
// that one did.
const std::string gone = "That folder is not there any more. Pick it again.";
const std::string not_folder = "That is not a folder";
const std::string no_home = "The system did not say where your account folder is";
const std::string whole_account = "That folder holds your whole account. Pick a smaller folder inside it.";
const std::string guarded = "That folder belongs to the system or holds app settings and sign-ins. Pick a project folder.";
const std::string pick_again = "Pick that folder again";

// A home folder of its own inside a temporary tree, the data folder in it (or wherever a test puts it),
// and nothing of the real user's environment that the check reads.
struct Tree {
  // Members are initialised in this order and each builds on an earlier one: root needs tmp, home
  // needs root and home_env needs home. Reordering them would read members that do not exist yet.
  TempDir tmp;
  // Made canonical because the check answers canonical paths; a temporary folder reached through a
  // link would otherwise make every expected "ok" path differ.
  fs::path root = fs::canonical(tmp.path);
  fs::path home = root / "home" / "user";
  ScopedEnv home_env{"HOME", home.c_str()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv data_env{"XDG_DATA_HOME", nullptr};
  ScopedEnv hidden_env{"CORVELLA_HIDDEN", nullptr};
  std::shared_ptr<App> app = std::make_shared<App>();

  // The argument is relative to root. An absolute path would replace root in the join and put the
  // data folder outside the temporary tree.
  explicit Tree(std::optional<fs::path> data = std::nullopt) {
    fs::create_directories(home);
    fs::path folder = data ? root / *data : home / ".corvella";
    fs::create_directories(folder);
    app->store = std::make_shared<Store>(folder);
    // This set is not part of the App, so folders left in it by an earlier test would still be
    // accepted here.
    team_copy_folders().folders.clear();
  }
  ~Tree() { team_copy_folders().folders.clear(); }

  // A folder under the tree, made with everything above it.
  fs::path dir(const fs::path& relative) {
    fs::create_directories(root / relative);
    return root / relative;
  }
  Result<fs::path> check(const fs::path& p) { return check_folder_choice(app->store->folder, p.native()); }
  std::string settings() { return test::read_file(section_path(app->store->folder, "settings")); }
  // A setting that was never written reads as JSON null, which is what FolderCommand expects after
  // a case that must remember nothing.
  json::value folders() { return setting_value(*app->store, "folders").value_or(nullptr); }
};

std::string shown(const Result<fs::path>& r) { return r ? "ok " + r->native() : r.error(); }

}  // namespace

TEST(CheckFolderChoice, RefusesSystemFoldersAndWhatLiesInsideThem) {
  Tree t;
  for (const char* system : {"/usr", "/opt", "/etc", "/var", "/boot", "/bin", "/sbin", "/lib", "/lib64", "/proc",
                             "/sys", "/dev", "/run", "/usr/share", "/etc/ssl", "/proc/self"}) {
    // Not every system has all of these, /lib64 for instance, and the answer expected here is the
    // one for a folder that exists.
    if (!fs::exists(system)) continue;
    EXPECT_EQ(shown(t.check(system)), guarded) << system;
  }
}

TEST(CheckFolderChoice, RefusesSettingsAndSignInFoldersTheirInsidesAndWhatHoldsThem) {
  // With the data folder outside home/user, its refusal has to come from the folder passed to the
  // check and not from the name ".corvella".
  Tree t{"away/data"};  // CORVELLA_HOME points outside the home folder
  fs::path config = t.dir("cfg/apps");
  ScopedEnv xdg{"XDG_CONFIG_HOME", config.c_str()};
  std::vector<fs::path> refused;
  // Each name is tried as the folder itself and as a child, such as .ssh and .ssh/inner. The ones
  // in the home folder stay refused, .config included, although XDG_CONFIG_HOME now points to
  // cfg/apps.
  for (const char* own : {".config", ".local", ".corvella", ".claude", ".codex", ".gemini", ".ssh", ".aws"}) {
    refused.push_back(t.dir(fs::path("home/user") / own));
    refused.push_back(t.dir(fs::path("home/user") / own / "inner"));
  }
  refused.push_back(config);
  refused.push_back(t.dir("cfg/apps/gh"));
  refused.push_back(t.root / "cfg");        // holds XDG_CONFIG_HOME
  refused.push_back(t.root / "away/data");  // the data folder itself
  refused.push_back(t.dir("away/data/pictures"));
  refused.push_back(t.root / "away");  // holds the data folder
  for (const auto& folder : refused) EXPECT_EQ(shown(t.check(folder)), guarded) << folder;

  // The parent "away" was refused for holding the data folder, but that does not spread to its
  // other children.
  EXPECT_EQ(shown(t.check(t.dir("away/elsewhere"))), "ok " + (t.root / "away/elsewhere").native());
}

TEST(CheckFolderChoice, AnswersTheCanonicalPathOrTheRefusalInTheirOrder) {
  Tree t;
  fs::path project = t.dir("home/user/code/app");
  test::write_file(project / "notes.txt", "x");
  fs::create_directory_symlink(project, t.root / "link-to-app");
  fs::create_directory_symlink("/etc", t.root / "link-to-etc");
  fs::create_directory_symlink(t.dir("home/user/.ssh"), t.root / "link-to-ssh");
  fs::create_directory_symlink(t.home, t.root / "link-to-home");
  t.dir("home/user/Wo");

  // Several rules can fit one folder, and the table fixes which answer wins. The tree's root holds
  // both the home folder and the data folder inside it, yet the answer is whole_account, not
  // guarded. Links are judged by their target, so link-to-app gives the project's own path while
  // link-to-ssh is guarded.
  struct Case {
    std::string folder;
    std::string expected;
  } cases[] = {
      {project.native(), "ok " + project.native()},
      {project.native() + "/", "ok " + project.native()},
      {(t.home / "code" / "." / "app" / ".." / "app").native(), "ok " + project.native()},
      {(t.root / "link-to-app").native(), "ok " + project.native()},
      {(t.home / "Work").native(), gone},  // a sibling that starts with the same letters is not it
      {(t.root / "nothing-here").native(), gone},
      {"", gone},
      {"home/user/code/app", gone},  // relative: it would name a folder under the working folder
      {(project / "notes.txt").native(), not_folder},
      {t.home.native(), whole_account},
      {(t.root / "link-to-home").native(), whole_account},
      {(t.root / "home").native(), whole_account},
      {t.root.native(), whole_account},
      {"/", whole_account},  // the drive that holds the home folder
      {(t.root / "link-to-etc").native(), guarded},
      {(t.root / "link-to-ssh").native(), guarded},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(check_folder_choice(t.app->store->folder, c.folder)), c.expected) << c.folder;
}

TEST(CheckFolderChoice, RefusesEverythingWhenTheHomeFolderIsUnknown) {
  Tree t;
  fs::path project = t.dir("work/app");
  // The project itself is acceptable, so the home folder is the one thing wrong: unset, empty,
  // relative, then absolute but missing. The cast gives all four items one type, without which the
  // list would not compile.
  for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home", "/no/such/home"}) {
    ScopedEnv env{"HOME", home};
    EXPECT_EQ(shown(t.check(project)), no_home) << (home ? home : "unset");
  }
}

TEST(ReadFoldersSetting, KeepsTheEightNewestFirstEachOnce) {
  Tree t;
  // The list starts with an entry that is not even a string, beside an unrelated setting.
  // Remembering a folder has to cope with the first and leave "theme" alone.
  test::write_file(section_path(t.app->store->folder, "settings"), R"({"theme":"dark","folders":["x",1]})");
  std::vector<std::string> made;
  for (int i = 1; i <= 9; ++i) {
    made.push_back(t.dir("work/p" + std::to_string(i)).native());
    // Another spelling of the same folder is remembered in its canonical form.
    auto r = read_folders_setting(*t.app, made.back() + "/.");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, made.back());
  }
  // Nine choices have left p9 to p2, with p1 pushed out. Choosing p5 again moves it to the front
  // instead of adding it twice, which gives 5, 9, 8, 7, 6, 4, 3, 2.
  ASSERT_TRUE(read_folders_setting(*t.app, made[4]));
  json::array expected;
  for (int i : {5, 9, 8, 7, 6, 4, 3, 2}) expected.emplace_back(made[i - 1]);
  EXPECT_EQ(t.folders(), json::value(expected));
  EXPECT_EQ(setting_value(*t.app->store, "theme"), json::value("dark"));

  // The folder pushed out must be picked again; a refused choice changes nothing.
  EXPECT_EQ(check_picked_folder(*t.app, made[0]).error(), pick_again);
  std::string before = t.settings();
  EXPECT_EQ(read_folders_setting(*t.app, "/etc").error(), guarded);
  EXPECT_EQ(t.settings(), before);
}

// Each choice adds to one stored list, so two that overlap could lose an entry. Eight threads
// match the list's limit of eight: all of a round's folders fit, and a ninth would rightly push
// one out.
TEST(ReadFoldersSetting, ChoicesMadeAtOnceAreAllRemembered) {
  Tree t;
  for (int round = 0; round < 10; ++round) {
    std::vector<fs::path> chosen;
    for (int i = 0; i < 8; ++i) chosen.push_back(t.dir("work/r" + std::to_string(round) + "-" + std::to_string(i)));
    // The count must equal the number of threads. The last to arrive releases them all together,
    // and with fewer threads the others would wait forever.
    std::latch start(8);
    std::vector<std::thread> threads;
    for (const auto& p : chosen)
      threads.emplace_back([&, p] {
        start.arrive_and_wait();
        EXPECT_TRUE(read_folders_setting(*t.app, p.native()));
      });
    // Joined before the list is read, and before the latch that the threads use by reference goes
    // out of scope.
    for (auto& th : threads) th.join();
    auto list = t.folders().as_array();
    for (const auto& p : chosen)
      EXPECT_EQ(std::ranges::count(list, json::value(p.native())), 1) << "round " << round << ": " << p;
  }
}

TEST(CheckPickedFolder, AcceptsOnlyTheExactTextOfAChosenFolder) {
  Tree t;
  fs::path remembered = t.dir("work/App");
  fs::path copy = t.dir("work/App-corvella/one");
  fs::path team = t.dir("work/App-corvella/task");
  fs::path swapped = t.dir("work/swapped");
  fs::path removed = t.dir("work/removed");
  t.dir("work/app");  // another letter case is another folder on this system
  // All three are remembered while they are real folders, because a missing one would be refused.
  // Two of them are changed on disk only afterwards.
  for (const auto& p : {swapped, removed, remembered}) ASSERT_TRUE(read_folders_setting(*t.app, p.native()));
  json::object copy_record{{"path", copy.native()}, {"main", remembered.native()}, {"repo", remembered.native()},
                           {"root", copy.native()}, {"branch", "corvella/one"}};
  ASSERT_TRUE(change_section(*t.app->store, "settings", [&](json::object& s) {
    s["copies"] = json::array{copy_record};
    return true;
  }));
  team_copy_folders().folders.insert(team.native());
  fs::remove(removed);
  // The empty folder has to go first, as a link cannot be created where something already exists.
  fs::remove(swapped);
  fs::create_directory_symlink("/etc", swapped);  // remembered, and since then made a link to /etc

  // The text is compared before it is resolved, so "App/" and "work/./App" must be picked again
  // although they lead to the remembered folder. A text that matches is still checked on disk: the
  // removed folder answers gone, and the one turned into a link answers guarded.
  struct Case {
    std::optional<std::string> folder;
    std::string expected;
  } cases[] = {
      {std::nullopt, "none"},
      {"", "none"},
      {remembered.native(), "ok " + remembered.native()},
      {copy.native(), "ok " + copy.native()},
      {team.native(), "ok " + team.native()},
      {(t.root / "work/app").native(), pick_again},
      {remembered.native() + "/", pick_again},
      {(t.root / "work/./App").native(), pick_again},
      {(t.root / "work/other").native(), pick_again},
      {removed.native(), gone},
      {swapped.native(), guarded},
  };
  for (const auto& c : cases) {
    auto r = check_picked_folder(*t.app, c.folder);
    // There are two layers to unwrap: a failed result is a refusal, while a successful one may
    // still be empty, meaning that no folder was given.
    std::string got = !r ? r.error() : *r ? "ok " + (*r)->native() : "none";
    EXPECT_EQ(got, c.expected) << c.folder.value_or("(absent)");
  }

  // A "copies" list with anything but work-copy records vouches for nothing.
  ASSERT_TRUE(change_section(*t.app->store, "settings", [&](json::object& s) {
    // The first record is the one accepted above; the incomplete one beside it is enough to void
    // both.
    s["copies"] = json::array{copy_record, json::object{{"path", "/x"}}};
    return true;
  }));
  EXPECT_EQ(check_picked_folder(*t.app, copy.native()).error(), pick_again);
}

namespace {

// A shell whose folder dialog gives a set answer, or drops its callback without answering.
struct DialogShell : HeadlessShell {
  std::optional<fs::path> answer;
  bool drop = false;
  std::vector<std::string> asked;
  void choose_folder(std::string_view label, std::string_view, std::function<void(std::optional<fs::path>)> done) override {
    // Recorded before the drop is considered, so the test can see that the dialog was asked for
    // even when no answer came.
    asked.emplace_back(label);
    if (!drop) done(answer);
  }
};

}  // namespace

TEST(FolderCommand, AsksOverTheCallingWindowThenChecksAndRemembers) {
  Tree t;
  fs::path project = t.dir("work/app");
  const Command entry{"folder", run_as_task(folder), {state<App>("app"), calling_window}};
  struct Case {
    const char* name;
    bool hidden;
    std::optional<fs::path> answer;
    bool drop;
    std::string expected;
    bool remembers;
  } cases[] = {
      {"hidden run", true, project, false, "null", false},
      {"cancelled", false, std::nullopt, false, "null", false},
      {"empty choice", false, fs::path(), false, "null", false},
      {"refused", false, fs::path("/etc"), false, "failed: " + guarded, false},
      {"dropped", false, project, true, "failed: The folder dialog closed without an answer.", false},
      {"chosen", false, project / ".", false, json::serialize(json::value(project.native())), true},
  };
  for (const auto& c : cases) {
    // Every case starts with nothing remembered; otherwise a folder stored by one case would show
    // up in the next. Removing a file that is not there is no error.
    fs::remove(section_path(t.app->store->folder, "settings"));
    ScopedEnv hidden{"CORVELLA_HIDDEN", c.hidden ? "1" : nullptr};
    Runtime runtime{2, 2};
    DialogShell shell;
    shell.answer = c.answer;
    shell.drop = c.drop;
    auto handle = std::make_shared<Application>(shell, runtime, false);
    handle->registry.put(t.app);
    test::PageCall p("folder", json::object{}, "chat-3");
    run_command(entry, handle, std::move(p.call));
    // A dropped callback has to end in a failure, not a hang. The assertion stops the test before
    // get(), which would block without a limit.
    ASSERT_EQ(p.reply.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    auto r = p.reply.get();
    EXPECT_EQ(r ? json::serialize(*r) : "failed: " + r.error(), c.expected) << c.name;
    EXPECT_EQ(shell.asked, c.hidden ? std::vector<std::string>{} : std::vector<std::string>{"chat-3"}) << c.name;
    // The chosen case answers "work/app/." from the dialog, but the canonical "work/app" is what
    // must be stored.
    EXPECT_EQ(t.folders(), c.remembers ? json::value(json::array{json::value(project.native())}) : json::value(nullptr))
        << c.name;
  }
}
