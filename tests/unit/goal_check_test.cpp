// How the goal page's check reads the command tool's answer: a run's exit code and output, the user's
// refusal, and every other answer as the failure the page shows.
#include <gtest/gtest.h>

#include "team/goal_check.h"

using namespace corvella;

namespace {

std::string read(bool is_error, const std::string& report) {
  auto got = team::read_check_report(tools::ToolResult{is_error, report});
  return got ? json::serialize(*got) : "fail: " + got.error();
}

TEST(GoalCheckReport, ReadsRunsRefusalsAndFailures) {
  struct Case {
    bool is_error;
    std::string report, want;
  };
  const Case cases[] = {
      {false, "Exit code 0, after 1 seconds.\n(no output)", R"j({"code":0,"out":"(no output)"})j"},
      {false, "Exit code 2, after 3 seconds. Only the end of the output:\nline 1\nline 2",
       R"j({"code":2,"out":"line 1\nline 2"})j"},
      {false, "Exit code -1073741819, after 0 seconds.\nboom", R"j({"code":-1073741819,"out":"boom"})j"},
      {false, "Exit code 7", R"j({"code":7,"out":""})j"},
      {false, "Exit code 9223372036854775807\nx", R"j({"code":9223372036854775807,"out":"x"})j"},
      {false, "Exit code x, after 1 seconds.\n", "fail: The check gave no exit code"},
      {false, "Exit code -, after 1 seconds.\n", "fail: The check gave no exit code"},
      {false, "Exit code 1-2, after 1 seconds.\n", "fail: The check gave no exit code"},
      {false, "Exit code 9223372036854775808\n", "fail: The check gave no exit code"},
      {false, "The user refused this command. It did not run. Do not try it another way.", R"j({"refused":true})j"},
      {false, "The user refused", R"j({"refused":true})j"},
      {false, "A reviewer checked this for the user and said no: risky. It did not run.",
       "fail: A reviewer checked this for the user and said no: risky. It did not run."},
      {false, "It ran longer than 30 minutes, so it was ended", "fail: It ran longer than 30 minutes, so it was ended"},
      {false, "Exit", "fail: Exit"},
      // A failure of the tool is never read as a run, whatever its words.
      {true, "Exit code 0, after 1 seconds.\n(no output)", "fail: Exit code 0, after 1 seconds.\n(no output)"},
      {true, "There is no command with that name. Only the user can add one.",
       "fail: There is no command with that name. Only the user can add one."},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.is_error, c.report), c.want) << c.report;
}

}  // namespace
