// Synced folders: `sync_size` of a tree of 100,000 files beside `find -type f -printf '%s\n'` summed by
// awk, and "Get latest" (`sync_git`) cloning a repository of 20,000 files from a git daemon on 127.0.0.1
// beside a bare `git clone` of it, each pair in the same run. It reports; it never fails because a
// machine is slow.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_support.h"
#include "core/application.h"
#include "core/runtime.h"
#include "core/shell.h"
#include "loopback_sshd.h"
#include "page_calls.h"
#include "store/store.h"
#include "sync/sync.h"

using namespace corvella;
namespace fs = std::filesystem;

namespace {

// Clones get fewer runs because each one writes and then deletes 20,000 files.
constexpr int runs = 5, clone_runs = 3;

}  // namespace

int main() {
  return bench::reporting_faults("sync_folders_bench", [] {
    test::TempDir tmp;
    // Resolving symlinks here gives every path built from root one spelling, so the folder put in
    // the settings and the path sent to sync_size match exactly.
    fs::path root = fs::canonical(tmp.path);
    fs::path data = root / "data", home = root / "home", tree = root / "tree";
    fs::create_directories(home);
    bench::git_home(home);
    const std::string git = bench::system_program("git");
    if (git.empty()) {
      std::printf("sync_folders_bench: git is not installed\n");
      return 0;
    }
    // 500 x 200 gives the 100,000 files named in the printed line; change them together.
    bench::write_tree(tree, "d", 500, 200);
    auto s = sync::start_sync(data, std::make_shared<Store>(data));
    Runtime runtime{2, 4};
    HeadlessShell shell;
    AppHandle handle = std::make_shared<Application>(shell, runtime, false);
    handle->registry.put(s);
    (void)store_write(*s->store, "settings", json::object{{"folders", json::array{json::string(tree.string())}}});
    auto call = [&](const char* name, json::object args) {
      return test::dispatch_call(handle, name, json::value(std::move(args)), std::chrono::seconds(600));
    };

    // This untimed call supplies the answer or error printed below, and it walks the tree once
    // before either side is timed.
    auto size = call("sync_size", {{"path", tree.string()}});
    const std::string quoted = "'" + tree.string() + "'";
    // The doubled backslash leaves \n for find itself to expand, one size per line for awk to add
    // up.
    double floor = bench::median_ms(runs, [&] {
      bench::bash_c("find " + quoted + " -type f -printf '%s\\n' | awk '{s += $1} END {print s}' >/dev/null");
    });
    double ours = bench::median_ms(runs, [&] { (void)call("sync_size", {{"path", tree.string()}}); });
    std::printf("sync_folders_bench: sync_size of 100,000 files: %s\n",
                size ? to_json(*size).c_str() : size.error().c_str());
    // Exactly twice the floor still counts as within: 40 ms against 20 ms prints 2.00 x and
    // "within", 41 ms prints "over".
    std::printf("  sync_size %8.2f ms; find -printf '%%s' | awk %8.2f ms; ratio %.2f x (aim 2 x): %s\n", ours, floor,
                ours / floor, ours <= 2 * floor ? "within" : "over");
    fs::remove_all(tree);

    // A repository of 20,000 files, served bare.
    fs::path author = root / "author", served = root / "served";
    bench::write_tree(author, "d", 100, 200);
    // The identity is passed with -c, so the commit does not depend on a configured user name.
    bench::bash_c("git init -q -b main && git add -A && git -c user.name=B -c user.email=b@example.com commit -q -m all",
                  author);
    fs::create_directories(served);
    bench::bash_c("git clone -q --bare '" + author.string() + "' app.git", served);
    const int port = test::free_loopback_port();
    // --export-all serves repositories that lack the git-daemon-export-ok file, and --base-path
    // makes /app.git in the URL resolve to served/app.git.
    std::vector<std::string> words{git, "daemon", "--reuseaddr", "--export-all", "--listen=127.0.0.1",
                                   "--port=" + std::to_string(port), "--base-path=" + served.string(), served.string()};
    auto argv = bench::argv_of(words);
    pid_t daemon = bench::spawn(git, argv, {bench::null_device, bench::null_device, bench::null_device, {}});
    // The daemon may not be listening yet when spawn returns, so poll up to 500 times 10 ms apart,
    // about 5 seconds of sleeping, then go on either way.
    for (int i = 0; i < 500 && !test::port_answers(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string url = "git://127.0.0.1:" + std::to_string(port) + "/app.git";

    // Both loops share this counter, so no destination folder name is used twice.
    int n = 0;
    double bare = bench::median_ms(clone_runs, [&] {
      fs::path into = root / ("bare" + std::to_string(n++));
      bench::bash_c("git clone -q '" + url + "' '" + into.string() + "'");
      // Removal falls inside the timed body here and in the sync_git loop, so both medians carry
      // it.
      fs::remove_all(into);
    });
    std::string answer;
    double latest = bench::median_ms(clone_runs, [&] {
      fs::path into = root / ("place" + std::to_string(n++));
      fs::create_directories(into);
      {
        // Each lock covers just its own write and is released before sync_git is dispatched. The
        // place "f1", the item "f/f1" and the fid "f1" must agree.
        std::lock_guard hold(s->device_list_lock);
        s->device_list.places["f1"] = sync::Place{into.string(), true, false};
      }
      {
        std::lock_guard hold(s->index_lock);
        sync::Item item;
        item.at = 1;
        item.v = json::object{{"name", "app"}, {"git", url}, {"full", false}};
        s->index.items["f/f1"] = std::move(item);
      }
      auto got = call("sync_git", {{"fid", "f1"}});
      // Overwritten each run, so the line printed at the end shows the last run's answer or error.
      answer = got ? to_json(*got) : got.error();
      fs::remove_all(into);
    });
    ::kill(daemon, SIGKILL);
    // Waiting after the kill reaps the child, so it does not stay behind as a zombie.
    bench::wait_exit(daemon);
    std::printf("sync_folders_bench: Get latest of 20,000 files: %s\n", answer.c_str());
    std::printf("  sync_git  %8.2f ms; git clone %8.2f ms; ratio %.2f x (aim 1.2 x): %s\n", latest, bare, latest / bare,
                latest <= 1.2 * bare ? "within" : "over");
    return 0;
  });
}
