#pragma once
// What the child programs of the tests share: serving until the test closes their input, and the two
// contents that the crash tests' writers alternate (rebuilt by the tests to recognise what they find).
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvella::test {

// Whatever started the helper (a test program, node's test runner) may die without ending it; the kernel
// ends it then too, so that it never keeps running, nor keeps the test runner's output open.
inline const bool dies_with_its_parent = ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0;

// Runs `io` on two threads until standard input closes.
inline void serve_until_input_closes(boost::asio::io_context& io) {
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  char sink[256];
  while (::read(0, sink, sizeof sink) > 0) {
  }
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

// About `size` bytes of text: a header naming the writer and the content, then letters in a pattern
// that depends on the content.
inline std::string crash_content(std::string_view writer, char tag, std::size_t size) {
  std::string text = "corvella " + std::string(writer) + " content " + tag + "\n";
  for (std::size_t i = 0; i < size; ++i) text += static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(tag)) % 26);
  return text;
}

}  // namespace corvella::test
