// Shared test helpers.
#include "test_support.h"

#include "tools/safe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <random>
#include <thread>

extern char** environ;

namespace corvella::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path = base / ("corvella-test-" + std::to_string(rd()));
    if (std::filesystem::create_directory(path)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path, ec);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) ::setenv(name_.c_str(), value, 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

fs::path helper_program(const char* name) {
  if (const char* dir = std::getenv("CORVELLA_TEST_HELPERS")) return fs::path(dir) / name;
  return fs::read_symlink("/proc/self/exe").parent_path() / name;
}

int kill_while_writing(std::vector<std::string> argv, int runs, std::chrono::microseconds shortest,
                       std::chrono::microseconds longest, const fs::path& file, const std::vector<std::string>& contents) {
  int changes = 0;
  [&] {
    ASSERT_FALSE(argv.empty());
    ASSERT_TRUE(fs::exists(argv[0])) << argv[0];
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<long> pause(shortest.count(), longest.count());
    std::uniform_int_distribution<int> nth(1, 2);
    std::string before = read_file(file);
    for (int run = 0; run < runs; ++run) {
      int words[2];
      ASSERT_EQ(::pipe2(words, O_CLOEXEC), 0);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, words[1], 1);
      posix_spawnattr_t attributes;
      posix_spawnattr_init(&attributes);
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attributes, 0);
      pid_t pid = 0;
      int spawned = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attributes);
      ::close(words[1]);
      ASSERT_EQ(spawned, 0);
      struct Group {
        pid_t pid;
        int words;
        ~Group() {
          if (pid > 0) {  // a run that failed before its kill
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
          }
          ::close(words);
        }
      } group{pid, words[0]};
      // The writer says "replacing" as each replace begins; the kill falls within the one chosen.
      for (int seen = 0, wanted = nth(rng); seen < wanted;) {
        struct pollfd ready {words[0], POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 10'000), 1) << argv[0] << " said nothing for 10 seconds in run " << run;
        char said[256];
        ssize_t n = ::read(words[0], said, sizeof said);
        ASSERT_GT(n, 0) << argv[0] << " ended in run " << run;
        seen += static_cast<int>(std::count(said, said + n, '\n'));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(pause(rng)));
      ::kill(-pid, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      group.pid = 0;
      ASSERT_TRUE(WIFSIGNALED(status)) << argv[0] << " stopped by itself in run " << run;
      const std::string now = read_file(file);
      ASSERT_NE(std::find(contents.begin(), contents.end(), now), contents.end())
          << "run " << run << ": " << now.size() << " bytes";
      if (now != before) ++changes;
      before = now;
    }
  }();
  return changes;
}

FullDiskForCopies::FullDiskForCopies() {
  auto real = tools::default_safe_write_seams();
  tools::set_safe_write_seams_for_test({
      .rename =
          [real](int dir, const char* from, const char* to) {
            if (std::strstr(to, " damaged ")) {
              errno = ENOSPC;
              return -1;
            }
            return real.rename(dir, from, to);
          },
      .move_no_replace = nullptr,
      .sleep = [](std::chrono::milliseconds) {},
  });
}

FullDiskForCopies::~FullDiskForCopies() { tools::set_safe_write_seams_for_test({}); }

}  // namespace corvella::test
