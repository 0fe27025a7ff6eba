// A child that stops reading its input: the lines for it wait up to a limit, and past it are refused
// rather than held for as long as they come.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <thread>

#include "util/process.h"

using namespace corvella;

TEST(InputQueue, AChildThatStopsReadingGetsNoMoreThanTheLimitQueued) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  auto started = ChildProcess::start(io, ChildCommand{"/bin/sleep", {"30"}, std::nullopt, child_environment()});
  ASSERT_TRUE(started) << started.error();
  auto child = *started;

  constexpr std::size_t piece = 64 * 1024;
  const std::string line(piece - 1, 'x');  // with its line feed, one piece
  std::size_t taken = 0;
  while (child->write_line(line)) {
    taken += piece;
    ASSERT_LT(taken, ChildProcess::input_queue_limit + 16 * piece) << "the queue has no bound";
  }
  EXPECT_GE(taken, ChildProcess::input_queue_limit - piece);
  EXPECT_FALSE(child->write_line("a short one")) << "while the queue is full";

  child->kill_tree();
  std::promise<int> code;
  child->on_exit([&](int c) { code.set_value(c); });
  EXPECT_EQ(code.get_future().get(), -1);
  EXPECT_EQ(child->exit_signal(), SIGKILL);
  work.reset();
  loop.join();
}
