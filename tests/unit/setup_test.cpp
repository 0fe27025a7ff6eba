#include <gtest/gtest.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

#include "browser/browser.h"
#include "core/app_state.h"
#include "far/far.h"
#include "remote/remote.h"
#include "root/setup.h"
#include "shell/chats.h"
#include "shell/config.h"
#include "shell/instance.h"
#include "shell/own_window.h"
#include "shell/recycle.h"
#include "sync/sync.h"
#include "test_support.h"
#include "updates/updates.h"
#include "voice/talkback.h"

using namespace corvella;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;
using corvella::test::write_file;
namespace fs = std::filesystem;

TEST(DataFolder, FollowsCorvellaHomeThenHome) {
  TempDir home;
  {
    ScopedEnv c("CORVELLA_HOME", "relative/not-made"), h("HOME", home.path.c_str());
    EXPECT_EQ(data_folder(), fs::path("relative/not-made"));
  }
  {
    ScopedEnv c("CORVELLA_HOME", ""), h("HOME", home.path.c_str());
    EXPECT_EQ(data_folder(), fs::path(""));
  }
  {
    ScopedEnv c("CORVELLA_HOME", nullptr), h("HOME", home.path.c_str());
    EXPECT_EQ(data_folder(), home.path / ".corvella");
  }
  {
    ScopedEnv c("CORVELLA_HOME", nullptr), h("HOME", nullptr);
    EXPECT_EQ(data_folder(), fs::path(".corvella"));
  }
}

namespace {

struct Started {
  Runtime runtime{2, 2};
  HeadlessShell shell;
  AppHandle app = std::make_shared<Application>(shell, runtime, false);
};

}  // namespace

TEST(Setup, RegistersTheElevenStateObjectsInOrderBeforeTheMainWindow) {
  TempDir data;
  ScopedEnv c("CORVELLA_HOME", (data.path / "new").c_str());
  Started s;
  std::vector<std::type_index> at_window;
  fs::path webview;
  auto r = setup_app(s.app, [&](const fs::path& folder) {
    at_window = s.app->registry.order();
    webview = folder;
    return Result<>{};
  });
  ASSERT_TRUE(r) << r.error();
  std::vector<std::type_index> expected = {
      typeid(sync::Sync),   typeid(far::Far), typeid(browser::Browser), typeid(App),          typeid(voice::Voice),
      typeid(RemoteState), typeid(listen::Mode), typeid(ExeTime),       typeid(UpdatesState), typeid(own_window::Windows),
      typeid(StartingList)};
  EXPECT_EQ(at_window, expected);
  EXPECT_TRUE(fs::is_directory(data.path / "new" / "pictures"));
  EXPECT_TRUE(fs::is_directory(data.path / "new" / "undo"));
  EXPECT_EQ(webview, data.path / "new" / "webview");
  EXPECT_FALSE(fs::exists(webview));
  auto app = s.app->state<App>();
  EXPECT_EQ(app->store->folder, data.path / "new");
  EXPECT_EQ(s.app->state<sync::Sync>()->store, app->store);
  EXPECT_TRUE(s.app->state<ExeTime>()->path.has_value());
}

TEST(Setup, FailsWhenTheDataFolderCannotBeMade) {
  TempDir data;
  write_file(data.path / "file", "");
  ScopedEnv c("CORVELLA_HOME", (data.path / "file" / "data").c_str());
  Started s;
  bool window = false;
  auto r = setup_app(s.app, [&](const fs::path&) {
    window = true;
    return Result<>{};
  });
  EXPECT_FALSE(r);
  EXPECT_FALSE(window);
  EXPECT_TRUE(s.app->registry.order().empty());
}

TEST(Setup, TalkBackStartsFromTheSavedSettings) {
  struct Case {
    const char* settings;
    bool talk, captions, kokoro;
  } cases[] = {
      {R"({"buzz_talk":{"talk":true,"voice":"kokoro"}})", true, false, true},
      {R"({"buzz_talk":{"talk":"yes","captions":true}})", false, true, false},
      {R"({"buzz_talk":{"voice":"Kokoro"}})", false, false, false},
      {R"({"buzz_talk":[1]})", false, false, false},
      {"not json", false, false, false},
  };
  for (const auto& c : cases) {
    TempDir data;
    write_file(data.path / "settings.json", c.settings);
    ScopedEnv home("CORVELLA_HOME", data.path.c_str()), hidden("CORVELLA_HIDDEN", "");
    Started s;
    ASSERT_TRUE(setup_app(s.app, nullptr));
    const auto& t = s.app->talk_back->settings;
    EXPECT_EQ(t.talk, c.talk) << c.settings;
    EXPECT_EQ(t.captions, c.captions) << c.settings;
    EXPECT_EQ(t.kokoro, c.kokoro) << c.settings;
    auto mode = s.app->state<listen::Mode>();
    EXPECT_TRUE(mode->speaker->hidden);
  }
}

TEST(RecycleBin, MovesToTheTrashAndSaysWhyNot) {
  TempDir home;
  ScopedEnv data("XDG_DATA_HOME", (home.path / "share").c_str());
  write_file(home.path / "a.txt", "a");
  write_file(home.path / "b.txt", "b");
  Result<> ra, rb;
  std::thread ta([&] { ra = move_to_recycle_bin(home.path / "a.txt"); });
  std::thread tb([&] { rb = move_to_recycle_bin(home.path / "b.txt"); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra) << ra.error();
  ASSERT_TRUE(rb) << rb.error();
  EXPECT_FALSE(fs::exists(home.path / "a.txt"));
  EXPECT_TRUE(fs::exists(home.path / "share" / "Trash" / "files" / "a.txt"));
  auto missing = move_to_recycle_bin(home.path / "gone.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("It could not be moved to the Recycle Bin: ")) << missing.error();
}

TEST(InstanceGuard, ASecondStartIsHandedToTheFirst) {
  TempDir run;
  ScopedEnv r("XDG_RUNTIME_DIR", run.path.c_str());
  InstanceGuard first;
  auto a = first.acquire({"corvella"});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, InstanceGuard::Outcome::First);
  EXPECT_EQ(fs::status(run.path / "corvella").permissions() & fs::perms::all, fs::perms::owner_all);
  std::optional<SecondStart> seen;
  first.listen([&](SecondStart s) { seen = std::move(s); });

  // The launcher's token goes with the start, so that the running window can take the focus it was
  // started for and the launcher's busy cursor ends.
  ScopedEnv token("DESKTOP_STARTUP_ID", "launcher-1_TIME42");
  ScopedEnv wayland("XDG_ACTIVATION_TOKEN", nullptr);
  InstanceGuard second;
  auto b = second.acquire({"corvella", "--x"});
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*b, InstanceGuard::Outcome::Handed);
  for (int i = 0; i < 1000 && !seen; ++i) g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->args, (std::vector<std::string>{"corvella", "--x"}));
  EXPECT_EQ(seen->folder, fs::current_path().string());
  EXPECT_EQ(seen->startup_id, "launcher-1_TIME42");
}

TEST(InstanceGuard, AStartWhileTheOtherCopyIsOnItsWayOutRunsItself) {
  // A copy that no longer listens but whose last threads still hold the lock, gone 300 ms later.
  TempDir run;
  ScopedEnv r("XDG_RUNTIME_DIR", run.path.c_str());
  const fs::path folder = run.path / "corvella";
  fs::create_directories(folder);
  int held = ::open((folder / (std::string(config::identifier) + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  std::thread leaving([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(held);
  });
  InstanceGuard next;
  auto outcome = next.acquire({"corvella"});
  leaving.join();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, InstanceGuard::Outcome::First);
  EXPECT_TRUE(fs::exists(folder / (std::string(config::identifier) + ".sock")));
}
