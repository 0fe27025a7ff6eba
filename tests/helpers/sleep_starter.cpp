// Child program for the test that a started child dies with its parent: starts `sleep 1000` through
// ChildProcess, writes the sleep's pid on a line and waits until it is killed.
#include <unistd.h>

#include <cstdio>

#include "util/process.h"

int main() {
  boost::asio::io_context io;
  auto sleep_program = corvella::find_program("sleep");
  if (!sleep_program) {
    std::fprintf(stderr, "sleep_starter: no sleep program on PATH\n");
    return 1;
  }
  auto child = corvella::ChildProcess::start(
      io, {.program = *sleep_program, .args = {"1000"}, .env = corvella::child_environment()});
  if (!child) {
    std::fprintf(stderr, "sleep_starter: %s\n", child.error().c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>((*child)->pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
