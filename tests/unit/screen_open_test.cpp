// Opening apps, folders and links by name against fixture XDG folders: which entry starts (each entry
// touches a marker file of its own), what is never started, and that a started app leaves no zombie.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "screen/mod.h"
#include "test_support.h"
#include "util/process.h"

using namespace corvella;
using namespace corvella::screen;
using corvella::test::ScopedEnv;
namespace fs = std::filesystem;

namespace {

// Dead children of this process that nobody reaped.
int zombies() {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (int pid; children >> pid;) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') ++n;
    }
  }
  return n;
}

bool appears(const fs::path& p) {
  for (int i = 0; i < 100; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return false;
}

}  // namespace

TEST(OpenTarget, AppsFoldersAndLinks) {
  become_subreaper();
  test::TempDir dir;
  const fs::path root = dir.path, marks = root / "marks", home = root / "home";
  fs::create_directories(marks);
  auto entry = [&](const fs::path& folder, const std::string& file, const std::string& name, const std::string& extra,
                   const std::string& exec = "") {
    test::put(folder / "applications" / file,
              "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" +
                  (exec.empty() ? "/usr/bin/touch " + (marks / file).string() : exec) + "\n" + extra);
  };
  const fs::path data_home = root / "data-home", data_a = root / "data-a", data_b = root / "data-b";
  entry(data_home, "notes.desktop", "Notes", "");
  entry(data_a, "notes-pro.desktop", "Notes Pro", "");
  entry(data_b, "notes.desktop", "Other Notes", "", "/usr/bin/touch " + (marks / "system-notes").string());
  entry(data_a, "notepad.desktop", "Notepad", "");
  entry(data_a, "notepadplus.desktop", "Notepad Plus", "");
  entry(data_a, "office-word.desktop", "Writer", "");
  entry(data_a, "secret.desktop", "Secret", "NoDisplay=true\n");
  entry(data_a, "files.desktop", "Files", "MimeType=inode/directory;\n",
        "/usr/bin/cp -r %f " + (marks / "folder-copy").string());
  entry(data_a, "browser.desktop", "Browser", "MimeType=x-scheme-handler/https;\n");
  test::put(root / "config" / "mimeapps.list",
            "[Default Applications]\ninode/directory=files.desktop\nx-scheme-handler/https=browser.desktop\n");
  test::put(root / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  test::put(home / "Fetched" / "inside", "x");

  ScopedEnv h("HOME", home.c_str()), c("XDG_CONFIG_HOME", (root / "config").c_str()),
      dh("XDG_DATA_HOME", data_home.c_str()), dd("XDG_DATA_DIRS", (data_a.string() + ":" + data_b.string()).c_str()),
      path("PATH", "/usr/bin:/bin"), display("DISPLAY", nullptr),
      bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str());

  struct Case {
    const char* target;
    std::optional<std::string> error;  // none: it opens
    const char* mark;                  // the marker that shows what started; empty for none
  };
  const Case cases[] = {
      {"notes", std::nullopt, "notes.desktop"},  // the data home's over the data dirs', exact over prefix
      {"NOTEP", std::nullopt, "notepad.desktop"},  // the shortest of the prefixes
      {"Writer", std::nullopt, "office-word.desktop"},  // by Name=, not by stem
      {"secret", "No app called secret was found", ""},
      {"Calc", "No app called Calc was found", ""},
      {"notes; touch x", "No app called notes; touch x was found", ""},
      {"Movies", "No app called Movies was found", ""},  // no Videos folder, no such app
      {"DOWNLOADS", std::nullopt, "folder-copy/inside"},
      {"https://example.com/a", std::nullopt, "browser.desktop"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    auto r = resolve_open_target(k.target);
    if (k.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *k.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(appears(marks / k.mark));
    }
  }
  // A FIFO where the user folders' list should be is no list: the folder is looked for in the home
  // folder, and nothing waits for a writer.
  fs::remove(root / "config" / "user-dirs.dirs");
  ASSERT_EQ(::mkfifo((root / "config" / "user-dirs.dirs").c_str(), 0600), 0);
  auto fifo = resolve_open_target("downloads");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "No app called downloads was found");

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(marks / "system-notes"));
  EXPECT_FALSE(fs::exists(marks / "secret.desktop"));
  EXPECT_FALSE(fs::exists(home / "x"));
  // The apps exited at once; none stays a zombie of this program.
  for (int i = 0; i < 60 && zombies() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(zombies(), 0);
}

// An app or a link's app started through its desktop entry gets the descriptor limit this program
// started with, not the one it raised for itself.
TEST(OpenTarget, AppsGetTheStartingDescriptorLimit) {
  struct rlimit files {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < 64) GTEST_SKIP() << "the hard limit leaves no room to raise";
  const rlim_t before = std::min<rlim_t>(1024, files.rlim_max / 2);
  files.rlim_cur = before;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  raise_descriptor_limit();

  become_subreaper();
  test::TempDir dir;
  const fs::path root = dir.path, marks = root / "marks";
  fs::create_directories(marks);
  auto entry = [&](const std::string& file, const std::string& name, const std::string& extra) {
    test::put(root / "data" / "applications" / file,
              "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=/bin/sh -c \"ulimit -n > " +
                  (marks / file).string() + "\" %U\n" + extra);
  };
  entry("limits.desktop", "Limits", "");
  entry("browser.desktop", "Browser", "MimeType=x-scheme-handler/https;\n");
  test::put(root / "config" / "mimeapps.list", "[Default Applications]\nx-scheme-handler/https=browser.desktop\n");
  ScopedEnv h("HOME", root.c_str()), c("XDG_CONFIG_HOME", (root / "config").c_str()),
      dh("XDG_DATA_HOME", (root / "data").c_str()), dd("XDG_DATA_DIRS", (root / "none").c_str()),
      path("PATH", "/usr/bin:/bin"), display("DISPLAY", nullptr),
      bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str());

  for (const auto& [target, mark] : {std::pair{"Limits", "limits.desktop"}, {"https://example.com/", "browser.desktop"}}) {
    SCOPED_TRACE(target);
    auto r = resolve_open_target(target);
    ASSERT_TRUE(r) << r.error();
    std::string said;
    for (int i = 0; i < 100 && said.empty(); ++i) {
      std::ifstream in(marks / mark);
      std::getline(in, said);
      if (said.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_EQ(said, std::to_string(before));
  }
  for (int i = 0; i < 60 && zombies() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(zombies(), 0);
}
