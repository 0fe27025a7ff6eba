// Shared test helpers.
#include "test_support.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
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
    std::string before = read_file(file);
    for (int run = 0; run < runs; ++run) {
      pid_t pid = 0;
      ASSERT_EQ(::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
      std::this_thread::sleep_for(std::chrono::microseconds(pause(rng)));
      ::kill(pid, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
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

}  // namespace corvella::test
