// The commands answered inside the call run on the window's thread: none of them may wait for the sound
// server or the disk. A sound server that takes the connection and never speaks, and a disk whose fsync
// takes a quarter of a second, stand in for the slow machine.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "core/commands.h"
#include "page_calls.h"
#include "root/setup.h"
#include "test_support.h"

using namespace corvella;
using namespace std::chrono_literals;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;

namespace {

std::atomic<bool> slow_disk = false;
std::atomic<int> fsyncs_seen = 0;
constexpr auto fsync_takes = 250ms;

int slow_sync(const char* name, int fd) {
  using Sync = int (*)(int);
  static const auto real_fsync = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "fsync"));
  static const auto real_fdatasync = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "fdatasync"));
  if (slow_disk) {
    ++fsyncs_seen;
    std::this_thread::sleep_for(fsync_takes);
  }
  return (name[1] == 's' ? real_fsync : real_fdatasync)(fd);
}

}  // namespace

// The program's own fsync calls land here: the test program is linked so that its symbols come first.
extern "C" int fsync(int fd) { return slow_sync("fsync", fd); }
extern "C" int fdatasync(int fd) { return slow_sync("fdatasync", fd); }

namespace {

// A Unix socket that listens and never accepts: the client's connect succeeds and nothing answers.
struct StalledSoundServer {
  TempDir dir;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string address;
  StalledSoundServer() {
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::string path = (dir.path / "native").string();
    path.copy(at.sun_path, sizeof(at.sun_path) - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    EXPECT_EQ(::listen(fd, 64), 0);
    address = "unix:" + path;
  }
  ~StalledSoundServer() { ::close(fd); }
};

struct Program {
  TempDir home, data;
  StalledSoundServer sound;
  ScopedEnv h{"HOME", home.path.c_str()}, d{"CORVELLA_HOME", data.path.c_str()},
      rt{"XDG_RUNTIME_DIR", home.path.c_str()}, pulse{"PULSE_SERVER", sound.address.c_str()},
      hidden{"CORVELLA_HIDDEN", "1"};
  HeadlessShell shell;
  Runtime runtime{2, 4};
  AppHandle app = std::make_shared<Application>(shell, runtime, true);
  Program() { EXPECT_TRUE(setup_app(app, nullptr)); }
};

// Arguments under which each body does its real work rather than stop at a missing argument.
const std::map<std::string, std::string, std::less<>> inline_calls = {
    {"away", "{}"},
    {"bubble_boxes", R"({"boxes":[]})"},
    {"buzz_models", "{}"},
    {"buzz_quiet", "{}"},
    {"buzz_talk_get", "{}"},
    {"buzz_test_plan", R"({"ids":[]})"},
    {"buzzbar_refocus", "{}"},
    {"buzzbar_state", "{}"},
    {"buzzbar_stop", "{}"},
    {"buzzbar_test", R"({"what":"hello","pane":"p1"})"},
    {"decide", R"({"id":"c1","answer":"yes"})"},
    {"drop_pane", R"({"pane":"p1"})"},
    {"far_list", "{}"},
    {"newer", "{}"},
    {"profile", "{}"},
    {"remote_state", "{}"},
    {"remote_sync", R"({"delta":{"chats":[]}})"},
    {"restart", "{}"},
    {"screen_get", R"({"pane":"p1"})"},
    {"screen_set", R"({"pane":"p1","on":true,"mode":"dry"})"},
    {"stop", R"({"pane":"p1"})"},
    {"sync_busy", R"({"chat":"c1","on":true})"},
    {"sync_now", "{}"},
    {"voice_card", R"({"card":{"id":"c1","text":"yes"}})"},
    {"voice_hush", "{}"},
    {"voice_read", R"({"pane":"p1","text":"Hello there.","done":true,"fresh":true})"},
    {"voice_say", R"({"text":"Hello there."})"},
    {"voice_speaking", "{}"},
    {"voice_test_feed", R"({"path":"/nonexistent.wav","gain":null})"},
    {"voice_test_log", "{}"},
    {"waiting_card", R"({"id":"c1"})"},
    {"window", R"({"what":"focus"})"},
    {"zoom", R"({"to":1.2})"},
    {"zoom_test", "{}"},
};

}  // namespace

TEST(WindowThread, NoInlineCommandWaitsForTheSoundServerOrTheDisk) {
  Program run;
  slow_disk = true;
  for (const Command& c : command_table()) {
    if (c.is_task()) continue;
    auto args = inline_calls.find(c.name);
    if (args == inline_calls.end()) {
      ADD_FAILURE() << c.name << " answers inside the call but has no row here";
      continue;
    }
    test::PageCall p(std::string(c.name), parse_json(args->second).value());
    const auto began = std::chrono::steady_clock::now();
    run_command(c, run.app, std::move(p.call));
    const bool answered = p.reply.wait_until(began + 50ms) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(answered) << c.name << " held the window's thread";
    EXPECT_LT(took, 50ms) << c.name << " took "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  slow_disk = false;
}

// The commands that used to wait there leave the caller at once and answer when their work is done: the
// writes pass through the slow fsync, and the microphone list gives up on the silent server.
TEST(WindowThread, WritesAndTheMicrophoneListAnswerLaterAsTasks) {
  Program run;
  ASSERT_TRUE(test::dispatch_call(run.app, "remote_state", json::object(), 5s));
  struct Case {
    const char* name;
    const char* args;
    bool writes;
  } cases[] = {
      {"sync_rename", R"({"name":"Desk"})", true},
      {"sync_brain", R"({"on":true})", true},
      {"buzz_set_model", R"({"id":"auto"})", true},
      {"remote_forget", R"({"id":"nobody"})", true},
      {"voice_mics", "{}", false},
  };
  slow_disk = true;
  for (const auto& c : cases) {
    const Command* command = find_command(c.name);
    ASSERT_TRUE(command) << c.name;
    EXPECT_TRUE(command->is_task()) << c.name;
    fsyncs_seen = 0;
    test::PageCall p(c.name, parse_json(c.args).value());
    const auto began = std::chrono::steady_clock::now();
    run_command(*command, run.app, std::move(p.call));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 50ms) << c.name << " held the caller";
    auto answer = p.wait(10s);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(answer) << c.name << ": " << answer.error();
    if (c.writes) {
      EXPECT_GT(fsyncs_seen.load(), 0) << c.name << " wrote nothing through fsync";
      EXPECT_GE(took, fsync_takes) << c.name;
    } else {
      EXPECT_EQ(answer.value_or(json::value(nullptr)), json::value(json::array())) << c.name;
      EXPECT_GE(took, 1900ms) << c.name << " did not wait for the server at all";
      EXPECT_LT(took, 4s) << c.name << " waited past its limit";
    }
  }
  slow_disk = false;
}
