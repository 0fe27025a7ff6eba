// The Macs over a real sshd on 127.0.0.1: `macs`, `mac_shelf` and its cache, the cached chats in the
// Claude list of a later run, and the sentences of a Mac that is off or silent, with no ssh left behind.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <future>
#include <sstream>

#include "core/app_state.h"
#include "core/command.h"
#include "core/shell.h"
#include "loopback_sshd.h"
#include "page_calls.h"
#include "shelf/mac_cache.h"
#include "store/store.h"
#include "util/process.h"

using namespace corvella;
namespace fs = std::filesystem;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;

namespace {

const fs::path& real_ssh() {
  static const fs::path found = find_program("ssh").value_or(fs::path());
  return found;
}

// A chat record as the Claude app keeps it. session("local_m1", 300, true) has the title "T
// local_m1", the folder "/work/local_m1", the time 300 and a star; the "/work/" part is what the
// first test later searches the cache file for.
std::string session(const std::string& id, long at, bool starred) {
  return R"({"sessionId":")" + id + R"(","title":"T )" + id + R"(","cwd":"/work/)" + id +
         R"(","lastActivityAt":)" + std::to_string(at) + R"(,"isStarred":)" + (starred ? "true" : "false") + "}";
}

using corvella::test::put;

struct MacOverSsh : ::testing::Test {
  TempDir tmp;
  fs::path root = fs::canonical(tmp.path);
  fs::path bin = root / "bin";
  fs::path data = root / "data";
  std::string path_value = bin.string() + ":/usr/bin:/bin";
  // `sshd`, `home` and `path` stay empty until SetUp knows that the test will run. Destruction
  // goes in reverse order, so PATH and HOME are put back before the sshd and its folder go.
  std::optional<test::LoopbackSshd> sshd;
  std::optional<ScopedEnv> home;
  ScopedEnv profile{"USERPROFILE", nullptr};
  ScopedEnv hidden{"CORVELLA_HIDDEN", nullptr};
  ScopedEnv data_home{"XDG_DATA_HOME", nullptr};
  ScopedEnv config_home{"XDG_CONFIG_HOME", nullptr};
  std::optional<ScopedEnv> path;
  Runtime runtime{2, 2};
  HeadlessShell shell;
  AppHandle handle = std::make_shared<Application>(shell, runtime, true);
  std::shared_ptr<App> app = std::make_shared<App>();

  void SetUp() override {
    if (!test::LoopbackSshd::available() || real_ssh().empty()) GTEST_SKIP() << "no sshd or ssh";
    // The cache belongs to the process, not to the fixture. An answer left by an earlier test
    // could pass for a fresh one, and then no ssh would start.
    shelf::forget_mac_cache();
    sshd.emplace(root);
    home.emplace("HOME", sshd->home().c_str());
    // Every ssh started goes through this stand-in, which notes its process id (its group's id too).
    put(bin / "ssh", "#!/bin/sh\necho $$ >> " + (root / "ssh.log").string() + "\nexec " + real_ssh().string() +
                         " \"$@\"\n");
    fs::permissions(bin / "ssh", fs::perms::owner_all);
    path.emplace("PATH", path_value.c_str());
    fs::create_directories(data);
    app->store = std::make_shared<Store>(data);
    app->runtime = &runtime;
    // The app goes into the registry last, when its store and runtime are set, because calls reach
    // it through `handle`.
    handle->registry.put(app);
  }
  void TearDown() override { shelf::forget_mac_cache(); }

  Result<json::value> call(const std::string& name, json::object args) {
    return corvella::test::dispatch_call(handle, name, std::move(args), std::chrono::seconds(40));
  }
  // Success and failure both become one string, so a single comparison covers either; a failure
  // reads "failed: " and then its text.
  std::string answer(const std::string& name, json::object args) {
    auto r = call(name, std::move(args));
    return r ? json::serialize(*r) : "failed: " + r.error();
  }
  // One number for each ssh started, in order, so the size is the count of starts. No log file
  // means that none has started yet.
  std::vector<pid_t> ssh_runs() const {
    std::vector<pid_t> pids;
    if (!fs::exists(root / "ssh.log")) return pids;
    std::istringstream in(test::read_file(root / "ssh.log"));
    for (pid_t p = 0; in >> p;) pids.push_back(p);
    return pids;
  }
  // Signal 0 to a negative id sends nothing and only asks whether the group has a process. ESRCH
  // alone counts as gone: EPERM would mean that something is still there.
  static bool group_gone(pid_t group) { return ::kill(-group, 0) == -1 && errno == ESRCH; }
};

TEST_F(MacOverSsh, ListedAskedCachedAndShownOfflineInTheNextRun) {
  // Two good chats and one that is not JSON. The broken one must neither fail the listing nor show
  // up in it.
  const fs::path mac_sessions = sshd->claude_folder() / "claude-code-sessions/acc/org";
  put(sshd->claude_folder() / "claude_desktop_config.json", R"({"preferences":{"epitaxyPrefs":{}}})");
  put(mac_sessions / "local_m1.json", session("local_m1", 300, true));
  put(mac_sessions / "local_m2.json", session("local_m2", 50, false));
  put(mac_sessions / "local_bad.json", "not json");
  // The times of both computers interleave: 300 and 50 on the Mac, 200 and 100 here. The order in
  // `shape` therefore shows that the chats are merged by time within each group and not listed one
  // computer after the other.
  const fs::path local = sshd->home() / ".local/share/Claude-Data/main";
  put(local / "claude_desktop_config.json", "{}");
  put(local / "claude-code-sessions/a/o/local_a.json", session("local_a", 200, true));
  put(local / "claude-code-sessions/a/o/local_b.json", session("local_b", 100, false));

  EXPECT_EQ(answer("macs", {}), R"([{"id":"mac-loop","name":"Mac loop"}])");
  EXPECT_EQ(answer("mac_shelf", {{"host", "mac-loop"}}), R"({"online":true,"error":null})") << sshd->log();
  const std::string kept = test::read_file(data / shelf::mac_cache_file);
  EXPECT_NE(kept.find(R"({"id":"local_m1","title":"T local_m1","at":300})"), std::string::npos) << kept;
  EXPECT_EQ(kept.find("/work/"), std::string::npos) << "folders are not kept";
  EXPECT_EQ(ssh_runs().size(), 1U);
  EXPECT_EQ(answer("mac_shelf", {{"host", "mac-loop"}}), R"({"online":true,"error":null})");
  EXPECT_EQ(ssh_runs().size(), 1U) << "a fresh answer asks no ssh";
  // A host that is not in the list is refused without an ssh; the count further down is still 1.
  EXPECT_EQ(answer("mac_shelf", {{"host", "mac-elsewhere"}}), "failed: Corvella does not know that computer");

  // A new run: the Mac is not asked, its chats come from the file, offline and without folders.
  shelf::forget_mac_cache();
  auto listed = call("shelf", {{"kind", "claude"}});
  ASSERT_TRUE(listed) << listed.error();
  // Each group becomes its id, a colon, its chat ids with a comma after each, and a space. A Mac
  // chat gets "(off)" only if its folder is null and it is marked offline, else "(?)", which fails
  // the comparison.
  std::string shape;
  for (const auto& g : listed->at("groups").as_array()) {
    shape += std::string(g.at("id").as_string()) + ":";
    for (const auto& c : g.at("chats").as_array()) {
      shape += std::string(c.at("id").as_string());
      if (c.as_object().contains("mac"))
        shape += c.at("folder").is_null() && c.at("offline") == json::value(true) ? "(off)" : "(?)";
      shape += ",";
    }
    shape += " ";
  }
  EXPECT_EQ(shape, "pinned:mac:mac-loop:local_m1(off),local_a, sessions:local_b,mac:mac-loop:local_m2(off), ");
  EXPECT_EQ(ssh_runs().size(), 1U);

  // Remote Login off: the Mac keeps its chats and the sentence says what is wrong.
  sshd->stop();
  // The cache was forgotten above, so no fresh answer hides the stopped sshd and the Mac is really
  // asked again.
  EXPECT_EQ(answer("mac_shelf", {{"host", "mac-loop"}}),
            R"({"online":false,"error":"Your Mac loop is on, but Remote Login is off on it."})");
  EXPECT_NE(test::read_file(data / shelf::mac_cache_file).find("local_m2"), std::string::npos);
  // Covers each ssh of the test, the one that was refused as well as the one that succeeded.
  for (pid_t p : ssh_runs()) EXPECT_TRUE(group_gone(p)) << p;
}

TEST_F(MacOverSsh, ASilentListenerIsNotAnsweringAndNoSshIsLeft) {
  // Accepts connections (the kernel does, from the backlog) and never says a word.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one at bind; getsockname reads it back for the
  // ssh config.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t n = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
  const std::string config = test::read_file(sshd->home() / ".ssh/config");
  // The new host is added after the old text, so the entries the loopback sshd wrote stay in
  // place.
  test::write_file(sshd->home() / ".ssh/config",
                   config + "Host mac-silent\n  HostName 127.0.0.1\n  Port " + std::to_string(ntohs(a.sin_port)) + "\n");

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(answer("mac_shelf", {{"host", "mac-silent"}}),
            R"({"online":false,"error":"Your Mac silent is not answering. It may be asleep, or Tailscale may be off on it or on this computer."})");
  // The silence has to be ended by a time limit on our side, since the listener never closes the
  // connection.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(16));
  // Stops the test here if the count is wrong, because the next line reads the first entry. The
  // listener is still open at that point, so its closing cannot be what ended the ssh.
  ASSERT_EQ(ssh_runs().size(), 1U);
  EXPECT_TRUE(group_gone(ssh_runs()[0]));
  ::close(listener);
}

}  // namespace
