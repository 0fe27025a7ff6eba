/*
 * Checks two text functions against tables: one tells whether a message speaks of a used-up limit,
 * the other whether a failed resume is passed on or gets a short reason. A mismatch prints the
 * row's input.
 */
#include "core/limits.h"

#include <gtest/gtest.h>

#include <string>

using namespace corvella::engines;

TEST(Limits, UsageLimitTexts) {
  struct Case {
    const char* text;
    // The word "limit" alone is not enough, and a line break inside "hit your limit" prevents the
    // match.
    bool limit;
  } cases[] = {
      {"You've hit your usage limit", true},
      {"Rate-limited, try later", true},
      {"QUOTA EXCEEDED", true},
      {"You have run out of credits", true},
      {"Error 429: ratelimit", true},
      {"the weekly limit reached. resets at 5pm", true},
      {"Resource has been exhausted (e.g. check quota).", true},
      {"limit", false},
      {"over quota", false},
      {"credit card declined", false},
      {"hit your\nlimit", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_usage_limit_text(c.text), c.limit) << c.text;
}

TEST(Limits, ResumeFailureReason) {
  std::string accents;
  // Two bytes each, 182 in all: the expected cut at byte 180 shows that the bound is 90
  // characters, not bytes.
  for (int i = 0; i < 91; ++i) accents += "\xC3\xA9";  // é
  struct Case {
    std::string failure;
    // When true, even a session-not-found error or an empty failure is passed on.
    bool answer_started;
    bool pass_on;
    // Empty when passed on, otherwise the first non-blank line, trimmed, with invalid bytes
    // replaced by U+FFFD.
    std::string reason;
  } cases[] = {
      {"Stopped", false, true, ""},
      {"The monthly API limit is reached", false, true, ""},
      {"Claude usage limit reached|1767225600", false, true, ""},
      {"Error: the session could not be found", true, true, ""},
      {"", true, true, ""},
      {"Stopped.", false, false, "Stopped."},
      {"", false, false, "it did not start"},
      {" \n\r\n\t \n", false, false, "it did not start"},
      {"\n  Error: the session could not be found  \nmore", false, false, "Error: the session could not be found"},
      {"\r\n\xC2\xA0No conversation found\r\n", false, false, "No conversation found"},
      {std::string(91, 'x'), false, false, std::string(90, 'x') + "..."},
      {std::string(90, 'x') + "\nnext", false, false, std::string(90, 'x')},
      {accents, false, false, accents.substr(0, 180) + "..."},
      {accents.substr(0, 180), false, false, accents.substr(0, 180)},
      {"bad \xFF byte", false, false, "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    auto got = resume_failure_reason(c.failure, c.answer_started);
    EXPECT_EQ(got.pass_on, c.pass_on) << c.failure;
    EXPECT_EQ(got.text, c.reason) << c.failure;
  }
}
