// Times browser_dev_start of a project whose "dev" is a small Node server, from the call to the
// "running" event with the server's address (the page shown), beside the floor measured in the same run:
// a bare posix_spawnp of the same `npm run dev`, reading its output up to the first address. The two
// are taken in turns 10 times after one untimed run each, and the medians reported. It reports; it never
// fails.
#include <signal.h>
#include <spawn.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.h"
#include "browser/browser.h"
#include "core/app_state.h"
#include "core/application.h"
#include "page_calls.h"
#include "util/json.h"

using namespace corvella;
namespace fs = std::filesystem;

namespace {

constexpr int runs = 10;

// A port of 127.0.0.1 that nothing listens on now.
int free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

const char* server_js = R"(const port = Number(process.argv[process.argv.indexOf("--port") + 1]);
require("node:http").createServer((q, r) => r.end("dev")).listen(port, "127.0.0.1", () => {
  console.log("\x1b[32m  Local: \x1b[1mhttp://localhost:" + port + "/\x1b[0m.");
});
)";

// `npm run dev` in the folder, in a group of its own, read until the address; then the group is ended.
double bare_start(const fs::path& folder, const std::string& address) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attrs, 0);
  std::vector<std::string> words{"npm", "run", "dev"};
  auto argv = bench::argv_of(words);
  auto start = bench::Clock::now();
  pid_t pid = -1;
  const int failed = ::posix_spawnp(&pid, "npm", &actions, &attrs, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attrs);
  ::close(out[1]);
  std::string seen;
  char buffer[4096];
  double took = -1;
  while (!failed) {
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
    if (seen.find(address) != std::string::npos) {
      took = bench::ms_since(start);
      break;
    }
  }
  ::close(out[0]);
  if (!failed) {
    ::kill(-pid, SIGTERM);
    bench::wait_exit(pid);
  }
  return took;
}

int run() {
  bench::DataAndWork folders;
  const fs::path work = fs::canonical(folders.work);
  const int port = free_port();
  bench::put(work / "package.json", R"({"name": "web", "scripts": {"dev": "node server.js --port )" +
                                        std::to_string(port) + R"("}})");
  bench::put(work / "server.js", server_js);
  bench::put(folders.data / "settings.json", json::serialize(json::object{{"folders", json::array{work.string()}}}));
  const std::string address = "http://localhost:" + std::to_string(port) + "/";

  HeadlessShell shell;
  Runtime runtime{2, 2};
  auto app = std::make_shared<Application>(shell, runtime, true);
  auto shared = std::make_shared<App>();
  test::make_app_state(*shared, folders.data);
  app->registry.put(shared);
  auto browser = std::make_shared<browser::Browser>();
  browser->app = app;
  browser->store = shared->store;
  browser->folder = folders.data / "browser";
  browser->self = browser;
  app->registry.put(browser);

  std::mutex lock;
  std::promise<void> shown, stopped;
  shell.listen([&](const HeadlessShell::Sent& sent) {
    const json::value* dev = member(sent.payload, "dev");
    if (!dev) return;
    std::lock_guard hold(lock);
    if (member(sent.payload, "open")) shown.set_value();
    if (text_member(*dev, "state") == "stopped") stopped.set_value();
  });
  const json::value start_args = json::object{{"pane", "p1"}, {"folder", work.string()}, {"show", "npm run dev"}};
  auto ours = [&]() -> double {
    {
      std::lock_guard hold(lock);
      shown = {};
      stopped = {};
    }
    auto seen = shown.get_future();
    auto ended = stopped.get_future();
    auto start = bench::Clock::now();
    auto answer = test::dispatch_call(app, "browser_dev_start", start_args, std::chrono::seconds(10));
    if (!answer || seen.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return -1;
    double took = bench::ms_since(start);
    (void)test::dispatch_call(app, "browser_dev_stop", json::object{{"pane", "p1"}}, std::chrono::seconds(10));
    ended.wait_for(std::chrono::seconds(10));
    return took;
  };
  // The port is free again before each start: the stopped server's group has ended.
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  if (ours() < 0 || bare_start(work, address) < 0) {
    std::printf("dev_server_bench: the server did not come up; nothing measured\n");
    return 0;
  }
  settle();
  std::vector<double> our_times, bare_times;
  for (int i = 0; i < runs; ++i) {
    our_times.push_back(ours());
    settle();
    bare_times.push_back(bare_start(work, address));
    settle();
  }
  double ours_ms = bench::median(our_times, bench::Middle::mean);
  double bare_ms = bench::median(bare_times, bench::Middle::mean);
  std::printf("dev_server_bench: browser_dev_start to the page shown %.1f ms; bare npm run dev to its address "
              "%.1f ms; %.2fx (aim: within 1.2x)\n",
              ours_ms, bare_ms, bare_ms > 0 ? ours_ms / bare_ms : 0.0);
  return 0;
}

}  // namespace

int main() { return bench::reporting_faults("dev_server_bench", run); }
