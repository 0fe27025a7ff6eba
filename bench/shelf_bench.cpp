// Times `shelf` "claude", as the page waits for it (through the dispatcher, the section kept), over
// 1,000 and 10,000 session files of a made-up Claude desktop app folder, beside its floor measured in
// the same run: one `cat` of the same files to /dev/null, their list made beforehand. Warm cache; the
// median of several runs. It reports; it never fails.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "shell/app_state.h"
#include "shell/command.h"
#include "shell/shell.h"
#include "store/store.h"

using namespace corvella;
namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr int runs = 7;

template <class F>
double median_ms(F&& f) {
  f();  // untimed: warms the page cache and the directory entries
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[runs / 2];
}

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Files spread over two accounts with three organisations each, about 600 bytes apiece, as the app
// writes them; a fifth of them in a group of the user's, every tenth archived.
void make_app_folder(const fs::path& data, int files) {
  write(data / "claude_desktop_config.json",
        R"({"preferences":{"epitaxyPrefs":{"dframe-group-scopes":{"acct0/org0":{"groups":[{"id":"g","name":"Work"}],)"
        R"("assignments":{}}},"dframe-code-sections":{"acct0/org0":{"sections":[{"id":"pinned"},{"id":"g"},)"
        R"({"id":"sessions","collapsed":false}]}}}}})");
  for (int i = 0; i < files; ++i) {
    const std::string id = "local_" + std::to_string(100000 + i) + "-5b1c-4f7e-9a3d-2e6f8c0b1a4d";
    std::string json = R"({"sessionId":")" + id + R"(","cliSessionId":"0b6f2d7e-8c3a-4e1b-9f5d-6a2c4e8b0d1f",)" +
                       R"("title":"Look at the failing test in the parser module )" + std::to_string(i) +
                       R"(","cwd":"/home/user/projects/corvella","originCwd":"/home/user/projects/corvella",)" +
                       R"("createdAt":1766000000000,"latestUserFrameAt":1766000000000,"lastTurnEdgeAt":1766000000000,)" +
                       R"("lastActivityAt":)" + std::to_string(1766000000000LL + i) +
                       R"(,"isArchived":)" + (i % 10 == 0 ? "true" : "false") +
                       R"(,"isStarred":false,"model":"claude-opus-4","effort":"high","permissionMode":"default",)" +
                       R"("worktree":{"enabled":false,"branch":null},"tags":["code","desktop"],"usage":{"in":12034,"out":5211}})";
    write(data / "claude-code-sessions" / ("acct" + std::to_string(i % 2)) / ("org" + std::to_string(i % 3)) /
              (id + ".json"),
          json);
  }
}

// One `cat` of every session file, the list made beforehand: the reading alone, without the walk.
double floor_ms(const fs::path& sessions) {
  const char* cat = "/bin/cat";
  if (!fs::exists(cat)) return -1;
  std::vector<std::string> args = {cat};
  for (const auto& e : fs::recursive_directory_iterator(sessions))
    if (e.is_regular_file()) args.push_back(e.path().native());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  bool spawned = true;
  double ms = median_ms([&] {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, cat, &actions, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    } else {
      spawned = false;
    }
    posix_spawn_file_actions_destroy(&actions);
  });
  return spawned ? ms : -1;
}

}  // namespace

int main() {
  const fs::path top = fs::temp_directory_path() / ("corvella-shelf-bench-" + std::to_string(::getpid()));
  const fs::path home = top / "home";
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  fs::create_directories(home / ".corvella");

  Runtime runtime{2, 2};
  HeadlessShell shell;
  AppHandle handle = std::make_shared<Application>(shell, runtime, true);
  auto app = std::make_shared<App>();
  app->store = std::make_shared<Store>(home / ".corvella");
  app->runtime = &runtime;
  handle->registry.put(app);

  auto shelf = [&] {
    auto answer = std::make_shared<std::promise<Result<json::value>>>();
    auto got = answer->get_future();
    Call c{"shelf", json::value(json::object{{"kind", "claude"}}), "main",
           [answer](Result<json::value> r) { answer->set_value(std::move(r)); }};
    dispatch_command(handle, c);
    auto r = got.get();
    if (!r) std::printf("shelf_bench: shelf failed: %s\n", r.error().c_str());
  };

  const fs::path data = home / ".config/Claude";
  for (int files : {1000, 10000}) {
    fs::remove_all(data);
    make_app_folder(data, files);
    const double ours = median_ms(shelf);
    const double floor = floor_ms(data / "claude-code-sessions");
    std::printf("shelf_bench: shelf \"claude\" over %d session files: %.1f ms; cat of the same files: %.1f ms (%.2fx)\n",
                files, ours, floor, floor > 0 ? ours / floor : 0.0);
  }
  fs::remove_all(top);
  return 0;
}
