#pragma once
// Shared test helpers: a temporary folder that cleans up after itself, whole-file reads and writes,
// and an environment variable set for one scope.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvella::test {

struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view bytes);

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // nullptr unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A child program of tests/helpers, found beside the test program (or in $CORVELLA_TEST_HELPERS).
std::filesystem::path helper_program(const char* name);

// The crash test of a writer: starts `argv` `runs` times, each in its own process group, and kills each
// run with SIGKILL a random pause between `shortest` and `longest` after the writer said (a line on its
// standard output) that it began its first or second replace; a fixed seed, so a failure comes
// back. Then `file` must hold one of `contents`, never a mix. Gives how many runs found the file changed;
// a test failure when a run cannot start, falls silent or ends by itself.
int kill_while_writing(std::vector<std::string> argv, int runs, std::chrono::microseconds shortest,
                       std::chrono::microseconds longest, const std::filesystem::path& file,
                       const std::vector<std::string>& contents);

// Makes every damaged copy of a data section fail as on a full disk, for as long as it lives.
struct FullDiskForCopies {
  FullDiskForCopies();
  ~FullDiskForCopies();
};

// Runs `f` on another thread and ends the run with a message when it blocks, rather than hanging it.
template <class F>
auto within_seconds(F f) {
  auto done = std::async(std::launch::async, std::move(f));
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // The blocked thread cannot be taken back, and waiting for it would hang the whole run.
    std::fprintf(stderr, "%s: a call blocked for more than 10 seconds\n",
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::abort();
  }
  return done.get();
}

}  // namespace corvella::test
