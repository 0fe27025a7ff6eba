// The plan usage records made from each agent program's answer, and the weekly-limit history.
#include <gtest/gtest.h>

#include "engines/plan_usage.h"

using namespace corvella;
using namespace corvella::engines;

namespace {
json::value parsed(std::string_view text) { return json::parse(text); }
}  // namespace

TEST(PlanUsage, LeftRoundsAndStaysWithinRange) {
  // The input is the percentage used and the answer the whole percentage left. 37.5 used leaves
  // 62.5, which rounds up to 63, and 99.5 leaves 0.5, which rounds up to 1. Use above 100 or below
  // 0 is held at 0 and 100 left, and no number at all counts as nothing used.
  struct Case {
    std::optional<double> used;
    std::int64_t left;
  } cases[] = {{37.5, 63}, {120, 0}, {-5, 100}, {std::nullopt, 100}, {0.4, 100}, {99.5, 1}};
  // The -1 merely labels the missing value in a failure message; it is not passed to left_of.
  for (const auto& c : cases) EXPECT_EQ(left_of(c.used), c.left) << c.used.value_or(-1);
}

TEST(PlanUsage, CodexWindowsTimesAndResets) {
  // The count of ready resets is taken from availableCount, so it stays 3 although the list holds
  // two entries marked available. The used entry is left out of "each", and an available one
  // without its times is kept with nulls.
  auto usage = codex_usage(parsed(R"({"rateLimits":{
      "primary":{"usedPercent":37.5,"windowDurationMins":300,"resetsAt":1767225600},
      "secondary":{"usedPercent":120,"windowDurationMins":10080,"resetsAt":0},
      "credits":{"hasCredits":true}},
    "rateLimitResetCredits":{"availableCount":3,"credits":[{"status":"available","grantedAt":1,"expiresAt":2},
                                                         {"status":"used","grantedAt":3},{"status":"available"}]}})"));
  // A reset of 0 is a real time, the start of 1970, and must not be treated as absent.
  EXPECT_EQ(to_json(usage), R"({"plan":"ChatGPT plan","rows":[)"
                            R"({"name":"5 hour limit","left":63,"resets":"2026-01-01T00:00:00+00:00"},)"
                            R"({"name":"Weekly limit","left":0,"resets":"1970-01-01T00:00:00+00:00"}],)"
                            R"("extra":"Extra paid credits are ON",)"
                            R"("ready":{"count":3,"each":[{"got":1,"by":2},{"got":null,"by":null}]}})");
  // Each window stands alone as the primary one. Its name comes from whole hours: 1440 minutes
  // give 24, 90 give 1, and a missing or negative length gives 0. A reset counts when it is a
  // whole number that fits a date, so 1.5, "soon" and 99999999999999 turn into null, while -86400
  // is the last day of 1969.
  struct Case {
    const char* window;
    const char* row;
  } cases[] = {
      {R"({"windowDurationMins":1440,"usedPercent":-5,"resetsAt":1.5})", R"({"name":"24 hour limit","left":100,"resets":null})"},
      {R"({"windowDurationMins":90,"resetsAt":"soon"})", R"({"name":"1 hour limit","left":100,"resets":null})"},
      {R"({"usedPercent":10})", R"({"name":"0 hour limit","left":90,"resets":null})"},
      {R"({"windowDurationMins":-60,"resetsAt":-86400})", R"({"name":"0 hour limit","left":100,"resets":"1969-12-31T00:00:00+00:00"})"},
      {R"({"resetsAt":99999999999999})", R"({"name":"0 hour limit","left":100,"resets":null})"},
  };
  for (const auto& c : cases) {
    auto u = codex_usage(parsed(std::string(R"({"rateLimits":{"primary":)") + c.window + "}}"));
    EXPECT_EQ(to_json(u.at("rows").as_array().at(0)), c.row) << c.window;
    // With no credits in the answer the other parts still have their full shape, so a reader can
    // rely on the keys.
    EXPECT_EQ(to_json(u.at("ready")), R"({"count":0,"each":[]})");
    EXPECT_EQ(u.at("extra"), "Extra paid credits are off");
  }
}

TEST(PlanUsage, ClaudeRowsFromItsRateLimits) {
  // Reset times pass through as they came, even the number 7, unlike the epoch seconds of
  // codex_usage, which are turned into text. A utilization that is not a number counts as nothing
  // used, and 50.5 used leaves 49.5, shown as 50.
  auto usage = claude_usage(parsed(R"({"account":{"subscriptionType":"max"}})"),
                            parsed(R"({"rate_limits":{"five_hour":{"utilization":20,"resets_at":"2026-01-01T05:00:00Z"},
                                       "seven_day":{"utilization":"x"},"seven_day_sonnet":{"utilization":50.5,"resets_at":7},
                                       "extra_usage":{"is_enabled":true}}})"));
  EXPECT_EQ(to_json(usage), R"({"plan":"max","rows":[{"name":"5 hour limit","left":80,"resets":"2026-01-01T05:00:00Z"},)"
                            R"({"name":"Weekly limit","left":100,"resets":null},{"name":"Weekly limit, Sonnet","left":50,"resets":7}],)"
                            R"("extra":"Extra paid usage is ON"})");
  // Null limits are an answer without rows, not a failure, and the plan gets a general name when
  // the account gives none.
  EXPECT_EQ(to_json(claude_usage(parsed(R"({"account":{}})"), parsed(R"({"rate_limits":null})"))),
            R"({"plan":"Claude plan","rows":[],"extra":"Extra paid usage is off"})");
}

TEST(PlanUsage, GoogleToolLines) {
  // Fields are split by tabs: group, window, percentage, reset. The percentage is already what is
  // left, so 25.5 becomes 26 and is not taken from 100. One or more percent signs are accepted, a
  // word in place of the number drops the line, and so does another group. Two weekly lines both
  // stay, in their order.
  auto usage = agy_usage("Quota\n  Gemini Models\tFive hours\t80%\t\nGemini Models\tWeek\t80%%\nGemini Models\tWeek\tlots\tx\n"
                         "Gemini Models\tWeek\t25.5\tMonday 9:00\nOther\tFive\t10\n");
  ASSERT_TRUE(usage) << usage.error();
  EXPECT_EQ(to_json(*usage), R"({"plan":"Google AI plan","rows":[{"name":"5 hour limit","left":80,"resets":null},)"
                             R"({"name":"Weekly limit","left":80,"resets":null},{"name":"Weekly limit","left":26,"resets":"Monday 9:00"}],"extra":""})");
  // No numbers: what to do, with the listing's first words as the detail.
  const std::string signed_out = "The Google tool did not show its limits. Check that it is signed in to your Google "
                                 "account (run agy in a terminal), then look again.";
  // Blank lines are skipped in the search for the detail, and nothing after the first line with
  // words is quoted.
  EXPECT_EQ(agy_usage("\n  \nPlease sign in first.\nMore\n").error(), signed_out + " (It said: Please sign in first.)");
  // The invalid byte sits on the second line, so it neither reaches the message nor stops it from
  // being made.
  EXPECT_EQ(agy_usage("Gemini Models\tFive\n\xff\n").error(), signed_out + " (It said: Gemini Models\tFive)");
  EXPECT_EQ(agy_usage(" \n").error(), signed_out);
  // The quoted detail is cut at 200 characters, here from 500.
  EXPECT_EQ(agy_usage(std::string(500, 'x')).error(), signed_out + " (It said: " + std::string(200, 'x') + ")");
}

TEST(PlanUsage, CodexWithoutItsNumbersSaysWhatToDo) {
  // The advice is chosen from the wording of the failure: one that speaks of authentication or of
  // not being logged in asks for a sign-in, any other asks for another try. The original words
  // follow in both cases.
  EXPECT_EQ(codex_limits_failure("codex account authentication required to read rate limits"),
            "ChatGPT shows its limits only when Codex is signed in with a ChatGPT account. Sign in with codex login in "
            "a terminal, then look again. (Codex said: codex account authentication required to read rate limits)");
  EXPECT_EQ(codex_limits_failure("Not logged in"),
            "ChatGPT shows its limits only when Codex is signed in with a ChatGPT account. Sign in with codex login in "
            "a terminal, then look again. (Codex said: Not logged in)");
  EXPECT_EQ(codex_limits_failure("backend unavailable"),
            "ChatGPT did not give its limits. Try again in a moment. (Codex said: backend unavailable)");
}

TEST(PlanUsage, WeeklyHistoryAddsOnlyNewNumbers) {
  // This is 2026-01-01T00:00:00Z, so the resets used below, on 8 January, lie exactly a week
  // ahead.
  const std::int64_t now = 1'767'225'600;
  // The weekly row comes second on purpose: the sample has to be found by the row's name, since
  // taking the first row would record 1 left.
  auto weekly = [](std::int64_t left, std::string resets) {
    return json::object{{"rows", json::array{json::object{{"name", "5 hour limit"}, {"left", 1}, {"resets", "2026-01-01T00:00:00Z"}},
                                             json::object{{"name", "Weekly limit"}, {"left", left}, {"resets", resets}}}}};
  };
  // The old sample is 60 days back (5,184,000 seconds) and is gone after the next one is added.
  // The text under "claude" stands where a list belongs.
  json::object section{{"codex", json::array{json::array{now - 5'184'000, 1.0, 5}}}, {"claude", "damaged"}};
  EXPECT_TRUE(add_weekly_sample(section, "codex", weekly(70, "2026-01-08T00:00:00+00:00"), now));
  // A sample holds the time, the percentage used and the reset in epoch seconds. 70 left is stored
  // as 30 used, a double, which serializes as 3E1.
  EXPECT_EQ(to_json(section.at("codex")), R"([[1767225600,3E1,1767830400]])");
  // A minute later, the same numbers and a reset time 30 s off: nothing added.
  EXPECT_FALSE(add_weekly_sample(section, "codex", weekly(70, "2026-01-08T00:00:30Z"), now + 60));
  // 01:00 at an offset of +01:00 is the same instant as midnight UTC, so the stored reset is
  // unchanged and the new percentage alone makes this a new sample.
  EXPECT_TRUE(add_weekly_sample(section, "codex", weekly(60, "2026-01-08T01:00:00+01:00"), now + 120));
  EXPECT_EQ(to_json(section.at("codex")), R"([[1767225600,3E1,1767830400],[1767225720,4E1,1767830400]])");
  // A damaged kind's list starts afresh; a reset that is no date-time adds nothing.
  EXPECT_TRUE(add_weekly_sample(section, "claude", weekly(100, "2026-01-08T00:00:00.5Z"), now));
  // The half second in the reset is dropped, and 100 left is stored as 0 used.
  EXPECT_EQ(to_json(section.at("claude")), R"([[1767225600,0E0,1767830400]])");
  EXPECT_FALSE(add_weekly_sample(section, "gemini", weekly(50, "Monday 9:00"), now));
  // A refused sample must not leave an empty list behind under a new key.
  EXPECT_FALSE(section.contains("gemini"));
}
