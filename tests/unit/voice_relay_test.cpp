// Where voice typing's lines go: voice_start from a window other than the main one sends them straight
// to it; from the main window, and for a phone's start, they go to whoever was recorded as the one who
// started voice typing: the main window, or a phone connection (a gone one loses its lines).
#include "remote/voice_relay.h"

#include <sys/stat.h>

#include "core/application.h"
#include "page_calls.h"
#include "test_support.h"

using namespace corvella;
using namespace corvella::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

TEST(VoiceRelay, TheLinesGoToTheCallingWindowOrToWhoeverStartedVoiceTyping) {
  TempDir root;
  fs::path entry = root.path / "share" / "Python" / "sh";
  fs::create_directories(entry / "lib" / "python3.11" / "site-packages" / "whisper");
  fs::create_directories(entry / "bin");
  // A stand-in listener: ready at once, then it only reads.
  write_file(entry / "bin" / "python3", "#!/bin/sh\necho '{\"ready\": true, \"card\": false}'\nwhile read -r l; do :; done\n");
  fs::permissions(entry / "bin" / "python3", fs::perms::owner_all);
  ::mkdir((root.path / "run").c_str(), 0700);
  ScopedEnv data("XDG_DATA_HOME", (root.path / "share").c_str()), run("XDG_RUNTIME_DIR", (root.path / "run").c_str());

  HeadlessShell shell;
  Runtime runtime{2, 2};
  auto app = std::make_shared<Application>(shell, runtime, false);
  auto voice = std::make_shared<voice::Voice>();
  auto remote = std::make_shared<RemoteState>();
  remote->app = app;
  app->registry.put(voice);
  app->registry.put(remote);
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> events;  // "target payload"
  shell.listen([&](const HeadlessShell::Sent& sent) {
    std::lock_guard hold(lock);
    events.push_back(sent.target.value_or("every window") + " " + to_json(sent.payload));
    changed.notify_all();
  });
  auto next_event = [&](std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock hold(lock);
    changed.wait_for(hold, limit, [&] { return events.size() >= n; });
    return events.size() >= n ? events[n - 1] : "nothing";
  };
  auto start_from = [&](std::string window) {
    PageCall p("voice_start", json::object(), std::move(window));
    run_command(*find_command("voice_start"), app, std::move(p.call));
    return p.wait(10s);
  };

  EXPECT_EQ(start_from("second"), json::value(1));
  EXPECT_EQ(next_event(1), R"(second {"ready":true,"card":false})");
  EXPECT_EQ(start_from("main"), json::value(2));
  EXPECT_EQ(next_event(2), R"(main {"ready":true})");
  EXPECT_EQ(start_voice_for_remote(*voice, runtime.io(), remote), 3u);
  EXPECT_EQ(next_event(3), R"(main {"ready":true})");

  set_voice_listener(remote, VoiceListener{.phone = true, .connection = 7});
  EXPECT_EQ(start_voice_for_remote(*voice, runtime.io(), remote), 4u);
  EXPECT_EQ(next_event(4, 300ms), "nothing");
  voice::stop_whisper(*voice);
}

}  // namespace
