// The program raises its own descriptor limit and gives the programs it starts the one from before. A
// program of its own, since the limit is the whole process's.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio.hpp>

#include "util/process.h"

using namespace corvella;

TEST(DescriptorLimit, RaisedHereAndTheOldOneGivenToEveryChild) {
  struct rlimit files {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < 64) GTEST_SKIP() << "the hard limit leaves no room to raise";
  // As on a usual desktop: a soft limit below the hard one.
  const rlim_t before = std::min<rlim_t>(1024, files.rlim_max / 2);
  files.rlim_cur = before;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

  raise_descriptor_limit();
  struct rlimit now {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, files.rlim_max);
  EXPECT_EQ(starting_descriptor_limit(), before);
  raise_descriptor_limit();  // a second call keeps the first one's limit from before
  EXPECT_EQ(starting_descriptor_limit(), before);

  boost::asio::io_context io;
  std::optional<Result<std::optional<FinishedRun>>> ran;
  boost::asio::co_spawn(
      io, run_within(io, ChildCommand{"/bin/sh", {"-c", "ulimit -n; ulimit -Hn"}, std::nullopt, child_environment()},
                     std::chrono::seconds(10)),
      [&](std::exception_ptr, Result<std::optional<FinishedRun>> r) { ran = std::move(r); });
  io.run();
  ASSERT_TRUE(ran && *ran && **ran);
  const FinishedRun& child = ***ran;
  EXPECT_EQ(child.code, 0);
  EXPECT_EQ(child.out, std::to_string(before) + "\n" + std::to_string(files.rlim_max) + "\n");

  give_back_descriptor_limit();
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, before);
}
