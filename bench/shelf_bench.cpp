// Times `shelf` "claude", as the page waits for it (through the dispatcher, the section kept), over
// 1,000 and 10,000 session files of a made-up Claude desktop app folder, beside its floor measured in
// the same run: one `cat` of the same files to /dev/null, their list made beforehand. Warm cache; the
// median of several runs. It reports; it never fails.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "bench_support.h"
#include "core/app_state.h"
#include "core/command.h"
#include "core/shell.h"
#include "store/store.h"

using namespace corvella;
namespace fs = std::filesystem;

namespace {

constexpr int runs = 7;

// Files spread over two accounts with three organisations each, about 600 bytes apiece, as the app
// writes them; a fifth of them in a group of the user's, every tenth archived.
void make_app_folder(const fs::path& data, int files) {
  bench::put(data / "claude_desktop_config.json",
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
    bench::put(data / "claude-code-sessions" / ("acct" + std::to_string(i % 2)) / ("org" + std::to_string(i % 3)) /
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
  const auto argv = bench::argv_of(args);
  const fs::path program = cat;
  const bench::Streams output_dropped{.out = bench::null_device};
  bool spawned = true;
  double ms = bench::median_ms(runs, [&] {
    const pid_t pid = bench::spawn(program, argv, output_dropped);
    if (pid < 0) spawned = false;
    bench::wait_exit(pid);
  });
  return spawned ? ms : -1;
}

}  // namespace

int main() {
  test::TempDir tmp;
  const fs::path& top = tmp.path;
  const fs::path home = top / "home";
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  fs::create_directories(home / ".corvella");

  Runtime runtime{2, 2};
  HeadlessShell shell;
  AppHandle handle = std::make_shared<Application>(shell, runtime, true);
  auto app = bench::agent_app(runtime, home / ".corvella");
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
    const double ours = bench::median_ms(runs, shelf);
    const double floor = floor_ms(data / "claude-code-sessions");
    std::printf("shelf_bench: shelf \"claude\" over %d session files: %.1f ms; cat of the same files: %.1f ms (%.2fx)\n",
                files, ours, floor, floor > 0 ? ours / floor : 0.0);
  }
  return 0;
}
