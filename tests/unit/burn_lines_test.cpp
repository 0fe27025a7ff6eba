// The transcript line readers, the row key and the time parser.
#include <gtest/gtest.h>

#include <string>

#include "burn/keys.h"
#include "burn/lines.h"
#include "test_support.h"
#include "util/safe.h"

using namespace corvella;
using namespace corvella::burn;

namespace {

// Feeds the lines one by one through a single parser, adding the line feed that ends each of them.
// Seen comes in by value and goes back out, so a test can hand in an earlier result and read on
// from it. The path matters where the row key is built from it, as in the Gemini test.
Seen read_all(Agent agent, std::initializer_list<std::string> lines, Seen seen = {}, std::string_view path = "p") {
  LineParser parser;
  for (const auto& line : lines) read_line(agent, line + "\n", path, seen, parser);
  return seen;
}

// The usage text is the inside of the usage object without its braces, so a test can leave a count
// out or write one badly. The line is built without blanks after the colons, because a line
// written with them is passed over.
std::string claude(std::string_view id, std::string_view usage, std::string_view stamp = "2026-12-27T01:00:00Z") {
  return R"({"type":"assistant","timestamp":")" + std::string(stamp) + R"(","message":{"id":")" + std::string(id) +
         R"(","usage":{)" + std::string(usage) + "}}}";
}

// Both info and limits are raw JSON. An empty one leaves its key out of the payload altogether,
// which is not the same as writing null.
std::string codex(std::string_view stamp, std::string_view info, std::string_view limits = "") {
  std::string line = R"({"timestamp":")" + std::string(stamp) + R"(","type":"event_msg","payload":{"type":"token_count")";
  if (!info.empty()) line += R"(,"info":)" + std::string(info);
  if (!limits.empty()) line += R"(,"rate_limits":)" + std::string(limits);
  return line + "}}";
}

// With the default last usage, 100 input tokens of which 30 came from the cache, a row gets 70 in,
// 7 out and 30 cached.
std::string total(int n, std::string_view last = R"({"input_tokens":100,"cached_input_tokens":30,"output_tokens":7})") {
  return R"({"total_token_usage":{"total_tokens":)" + std::to_string(n) + R"(},"last_token_usage":)" + std::string(last) + "}";
}

constexpr std::int64_t at_one = 1798333200;  // 2026-12-27T01:00:00Z

}  // namespace

// SipHash takes its input in words of eight bytes, so the lengths lie on both sides of a word's
// end: 7, 8 and 9, then 15 and 16. Length 0 checks the closing steps with no input at all.
TEST(BurnKeys, SipHashOneThreeMatchesTheReferenceVectors) {
  // Zero keys over the bytes 0, 1, ..., n-1, from the reference implementation.
  const std::pair<std::size_t, std::uint64_t> vectors[] = {
      {0, 0xd1fba762150c532cULL}, {1, 0x68a914128e01e473ULL},  {7, 0x2f098ab0c751325aULL},
      {8, 0xead411e67ebe2eeaULL}, {9, 0x75927f9d95124362ULL},  {15, 0xf30eb725bb91c9eaULL},
      {16, 0x8972188433a5c5b7ULL}, {63, 0x385d3e39e5f37359ULL},
  };
  std::string bytes;
  for (int i = 0; i < 64; ++i) bytes.push_back(static_cast<char>(i));
  // The last two arguments are the round counts, one per word and three at the end. Other counts
  // would give other hashes, and none of these vectors would match.
  for (auto [n, want] : vectors) EXPECT_EQ(tools::siphash(bytes.substr(0, n), 0, 0, 1, 3), want) << n;
}

TEST(BurnKeys, RowKeysHashTheCountAndEachTextWithItsEnd) {
  // Worked out apart from this code, by another SipHash-1-3 with zero keys over the same bytes.
  EXPECT_EQ(row_key({}), 6663133188528371u);
  // A list with one empty text must not share a key with the empty list above, which is why the
  // count goes into the hash.
  EXPECT_EQ(row_key({""}), 4589429367851946u);
  EXPECT_EQ(row_key({"msg_fake_0005"}), 7099867719119033u);
  // This is the shape of a Codex key: the time stamp as written, then the total as text. The
  // fixture test at the end expects the same pair for its row.
  EXPECT_EQ(row_key({"2026-12-27T01:04:19.381Z", "1234"}), 7254471109852827u);
  // Text is hashed by its bytes, so a letter outside ASCII counts as its two UTF-8 bytes. The word
  // null is what a Gemini line without a step puts in its key.
  EXPECT_EQ(row_key({"\xc3\xa9", "null"}), 417683331743834u);
  // The end byte keeps ["ab", "c"] and ["a", "bc"] apart.
  EXPECT_NE(row_key({"ab", "c"}), row_key({"a", "bc"}));
  // A double holds every whole number up to 2^53 exactly, so a key below that passes unchanged
  // through JSON readers that keep numbers as doubles.
  EXPECT_LT(row_key({"x"}), std::uint64_t{1} << 53);
}

// The result is whole seconds since 1970 in UTC, with the offset taken off the local time:
// 16:39:57-08:00 is 00:39:57 on the next day. Times before 1970 are negative, and dropping the
// fraction moves to the earlier second there too, so 23:59:59.999999999 on the last day of 1969
// gives -1 and not 0.
TEST(BurnKeys, Rfc3339Times) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"1985-04-12T23:20:50.52Z", 482196050},
      {"1996-12-19T16:39:57-08:00", 851042397},
      {"1990-12-31T23:59:60Z", 662687999},  // a leap second counts as :59
      {"1990-12-31T15:59:60-08:00", 662687999},
      {"1937-01-01T12:00:27.87+00:20", -1041337173},  // 11:40:27 UTC
      {"2024-02-29t00:00:00z", 1709164800},
      {"0001-01-01 00:00:00Z", -62135596800},
      {"1969-12-31T23:59:59.999999999Z", -1},  // the fraction is dropped, not rounded
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-01-01T24:00:00Z", std::nullopt},
      {"2026-01-01T00:60:00Z", std::nullopt},
      {"2026-01-01T00:00:61Z", std::nullopt},
      {"2026-01-01T00:00:00", std::nullopt},
      {"2026-01-01T00:00:00.Z", std::nullopt},
      {"2026-01-01T00:00:00+0100", std::nullopt},
      {"2026-01-01T00:00:00+24:00", std::nullopt},
      {"2026-01-01T00:00:00Z ", std::nullopt},
      {"2026-01-01X00:00:00Z", std::nullopt},
      {"26-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  // A text that breaks the form anywhere gives no value at all, never a partly read time. That
  // covers a day the month does not have, a missing or colonless offset, a point without digits
  // and a blank after the Z.
  for (auto [text, want] : cases) EXPECT_EQ(rfc3339_seconds(text), want) << text;
}

// Lines that share a message id are growing reports of one message, so their counts must not be
// added up. Here the output goes 5, 40, 40, 212, and the row ends up with the counts and the time
// of the line with 212.
TEST(BurnLines, ClaudeMessageLinesMakeOneRowOfTheLongest) {
  auto seen = read_all(Agent::claude,
                       {claude("m1", R"("input_tokens":3,"output_tokens":5)", "2026-12-27T01:00:00Z"),
                        claude("m1", R"("input_tokens":3,"output_tokens":40)", "2026-12-27T01:00:01Z"),
                        claude("m1", R"("input_tokens":9,"output_tokens":40)", "2026-12-27T01:00:02Z"),
                        claude("m1",
                               R"("input_tokens":3,"cache_creation_input_tokens":1000,"cache_read_input_tokens":20000,"output_tokens":212)",
                               "2026-12-27T01:00:03Z")});
  ASSERT_EQ(seen.rows.size(), 1u);
  // The order is key, time, in, out, cached. Tokens written to the cache count as input, so in is
  // 3 + 1000 = 1003, while the 20000 read from the cache stay apart.
  EXPECT_EQ(seen.rows[0], (UseRow{row_key({"m1"}), at_one + 3, 1003, 212, 20000}));
}

// Each line is read alone into an empty Seen, so a row could come from nowhere else. A count that
// is absent reads as 0 in the other tests, but one that is null, negative, written with a point or
// quoted spoils the whole line. Two of the cases are valid JSON that fails because of one blank
// after a colon.
TEST(BurnLines, ClaudeLinesThatCountNothing) {
  const std::string cases[] = {
      claude("m", R"("input_tokens":null,"output_tokens":5)"),  // a count that is there must be a count
      claude("m", R"("input_tokens":-1)"),
      claude("m", R"("input_tokens":1.0)"),
      claude("m", R"("output_tokens":"5")"),
      claude("m", R"("output_tokens":5)", "yesterday"),
      R"({"type":"assistant","timestamp":"2026-12-27T01:00:00Z","message":{"id":"m","usage": {"output_tokens":5}}})",
      R"({"type": "assistant","timestamp":"2026-12-27T01:00:00Z","message":{"id":"m","usage":{"output_tokens":5}}})",
      R"({"type":"assistant","message":{"id":"m","usage":{"output_tokens":5}}})",
      R"({"type":"assistant","timestamp":"2026-12-27T01:00:00Z","message":{"id":7,"usage":{"output_tokens":5}}})",
      claude("m", R"("output_tokens":5)") + " x",
      R"(["2026-12-27T01:00:00Z",["m",[1,2,3,4,5]]],"usage":{"type":"assistant")",
  };
  for (const auto& line : cases) EXPECT_TRUE(read_all(Agent::claude, {line}).rows.empty()) << line;
}

// In the array form the values are told apart by their place: the message is its id and then its
// usage, and the three numbers land as in 1, out 2 and cached 3. A count missing at the end reads
// as 0.
TEST(BurnLines, ClaudeRecordsAlsoReadAsArrays) {
  // The quick test still needs its two pieces of text somewhere in the line, here in an ignored key.
  auto seen = read_all(Agent::claude,
                  {R"({"type":"assistant","timestamp":"2026-12-27T01:00:00Z","message":["m",[1,2,3]],"usage":{}})"});
  ASSERT_EQ(seen.rows.size(), 1u);
  EXPECT_EQ(seen.rows[0], (UseRow{row_key({"m"}), at_one, 1, 2, 3}));
}

// The search for an earlier row of the same id does not reach back over forty other rows. The id
// then starts a new row, which makes 1 + 40 + 1 = 42, and the first row keeps its 5.
TEST(BurnLines, ClaudeMessageIdAgainAfterFortyRowsIsAnotherUse) {
  Seen seen = read_all(Agent::claude, {claude("m", R"("output_tokens":5)")});
  // Every call makes a new parser, so what is known of earlier ids has to come from the rows in
  // seen.
  for (int i = 0; i < 40; ++i) seen = read_all(Agent::claude, {claude("o" + std::to_string(i), R"("output_tokens":1)")}, seen);
  seen = read_all(Agent::claude, {claude("m", R"("output_tokens":9)")}, seen);
  ASSERT_EQ(seen.rows.size(), 42u);
  EXPECT_EQ(seen.rows.front().out, 5u);
  EXPECT_EQ(seen.rows.back(), (UseRow{row_key({"m"}), at_one, 0, 9, 0}));
}

// A line makes a row when its running total differs from the last one, so the second 130 adds
// nothing. Input includes the cached part, which is taken off and stops at 0: 100 - 30 = 70, but 5
// - 9 gives 0.
TEST(BurnLines, CodexRowsCountEachNewTotalOnce) {
  auto seen = read_all(Agent::codex, {codex("2026-12-27T01:00:00Z", total(130)), codex("2026-12-27T01:00:05Z", total(130)),
                                      codex("2026-12-27T01:00:09Z", total(150, R"({"input_tokens":5,"cached_input_tokens":9,"output_tokens":2})")),
                                      codex("2026-12-27T01:00:10Z", R"({"total_token_usage":{"total_tokens":170}})"),
                                      codex("2026-12-27T01:00:11Z", R"({"total_token_usage":{"total_tokens":-3}})")});
  ASSERT_EQ(seen.rows.size(), 3u);
  EXPECT_EQ(seen.rows[0], (UseRow{row_key({"2026-12-27T01:00:00Z", "130"}), at_one, 70, 7, 30}));
  EXPECT_EQ(seen.rows[1], (UseRow{row_key({"2026-12-27T01:00:09Z", "150"}), at_one + 9, 0, 2, 9}));
  // A new total without a last usage still makes a row, with zero counts, and moves the total on.
  EXPECT_EQ(seen.rows[2], (UseRow{row_key({"2026-12-27T01:00:10Z", "170"}), at_one + 10, 0, 0, 0}));
  // The line with -3 neither makes a row nor replaces the last good total.
  EXPECT_EQ(seen.total, 170u);
}

// The 300 filler bytes push token_count away from the front of the line, where it is looked for.
// The second line has it in place but carries a stamp that is no time.
TEST(BurnLines, CodexTokenCountOnlyNearTheStartOfTheLine) {
  const std::string padded = R"({"pad":")" + std::string(300, 'x') + R"(","timestamp":"2026-12-27T01:00:00Z","payload":{"type":"token_count","info":)" +
                             total(5) + "}}";
  EXPECT_TRUE(read_all(Agent::codex, {padded}).rows.empty());
  EXPECT_TRUE(read_all(Agent::codex, {codex("not a time", total(5))}).rows.empty());
}

// The window is chosen by its length and not by its name: 10080 minutes are 7 * 24 * 60. The
// length and the reset time must be written as whole numbers and the percent as a number, or there
// is no mark.
TEST(BurnLines, CodexWeeklyMarks) {
  // Minutes and percent are pasted in as text, so a case can write 10080.0 or a quoted percent.
  auto window = [](std::string_view minutes, std::string_view used, std::int64_t resets) {
    return R"({"window_minutes":)" + std::string(minutes) + R"(,"used_percent":)" + std::string(used) +
           R"(,"resets_at":)" + std::to_string(resets) + "}";
  };
  const std::int64_t r = 1799300000;
  struct Case {
    std::vector<std::string> limits;  // one rate_limits object per line
    std::vector<LimitSample> marks;
  } cases[] = {
      // The weekly window as Codex writes it: the 5-hour one under primary, the weekly under secondary.
      {{R"({"primary":)" + window("300", "12.5", 1) + R"(,"secondary":)" + window("10080", "42", r) + "}"}, {{at_one, 42, r}}},
      {{R"({"primary":)" + window("10080", "42", r) + "}"}, {{at_one, 42, r}}},
      {{R"({"primary":)" + window("300", "42", r) + "}"}, {}},
      {{R"({"primary":)" + window("10080.0", "42", r) + "}"}, {}},
      {{R"({"primary":)" + window("10080", "\"42\"", r) + "}"}, {}},
      {{R"({"secondary":{"window_minutes":10080,"used_percent":42,"resets_at":1.5}})"}, {}},
      // Within 60 seconds of the last mark at the same percent: the same mark.
      {{R"({"primary":)" + window("10080", "42", r) + "}", R"({"primary":)" + window("10080", "42", r + 60) + "}"}, {{at_one, 42, r}}},
      {{R"({"primary":)" + window("10080", "42", r) + "}", R"({"primary":)" + window("10080", "42", r + 61) + "}"},
       {{at_one, 42, r}, {at_one, 42, r + 61}}},
      {{R"({"primary":)" + window("10080", "42", r) + "}", R"({"primary":)" + window("10080", "43", r) + "}"},
       {{at_one, 42, r}, {at_one, 43, r}}},
  };
  for (const auto& c : cases) {
    // The lines of one case share a Seen, since the second line is compared with the mark the
    // first one left. A reset time 60 seconds later is the same mark, 61 seconds later a new one,
    // and so is another percent.
    Seen seen;
    LineParser parser;
    // The same total on every line: the marks come without rows.
    for (const auto& limits : c.limits) read_line(Agent::codex, codex("2026-12-27T01:00:00Z", total(1), limits) + "\n", "p", seen, parser);
    EXPECT_EQ(seen.marks, c.marks) << c.limits.front();
    // The first line brings a new total and so one row, even in the cases that give no mark.
    EXPECT_EQ(seen.rows.size(), 1u);
  }
}

// The key is made of the file's path and the step's JSON text. Input includes the cached part, as
// with Codex: 50 - 20 = 30, and 5 - 20 stops at 0. The line with the stamp "later" and the bare
// array give nothing, which leaves four rows.
TEST(BurnLines, GeminiStepLines) {
  auto seen = read_all(
      Agent::gemini,
      {R"({"created_at":"2026-12-27T01:00:00Z","input_tokens":50,"cache_read_tokens":20,"output_tokens":9,"step_index":7})",
       R"({"created_at":"2026-12-27T01:00:01Z","input_tokens":5,"cache_read_tokens":20,"output_tokens":1})",
       R"({"created_at":"2026-12-27T01:00:02Z","output_tokens":2,"step_index":"s"})",
       R"({"created_at":"2026-12-27T01:00:03Z","output_tokens":3})",
       R"({"created_at":"later","output_tokens":3})", R"(["output_tokens"])"},
      {}, "/h/brain/a/t.jsonl");
  ASSERT_EQ(seen.rows.size(), 4u);
  EXPECT_EQ(seen.rows[0], (UseRow{row_key({"/h/brain/a/t.jsonl", "7"}), at_one, 30, 9, 20}));
  EXPECT_EQ(seen.rows[1], (UseRow{row_key({"/h/brain/a/t.jsonl", "null"}), at_one + 1, 0, 1, 20}));
  // A step that is a string keeps its quotes in the key, so the string "7" and the number 7 would
  // not meet.
  EXPECT_EQ(seen.rows[2].key, row_key({"/h/brain/a/t.jsonl", "\"s\""}));
  EXPECT_EQ(seen.rows[3].key, seen.rows[1].key);  // lines without a step share one key
}

TEST(BurnLines, WhatTheRealProgramsWrote) {
  const auto dir = std::filesystem::path(CORVELLA_SOURCE_DIR) / "tests/unit/fixtures/transcripts";
  auto read_fixture = [&](Agent agent, const char* name) {
    Seen seen;
    LineParser parser;
    std::string text = corvella::test::read_file(dir / name);
    // Each piece runs up to and including its line feed, and bytes after the last line feed are
    // not handed over.
    for (std::size_t at = 0, lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1)
      read_line(agent, std::string_view(text).substr(at, lf + 1 - at), name, seen, parser);
    return seen;
  };
  // The fake answered 1200 in (800 of them from the cache) and 34 out.
  Seen claude_seen = read_fixture(Agent::claude, "claude-code-2.1.328.jsonl");
  ASSERT_EQ(claude_seen.rows.size(), 1u);
  // Claude's input count is taken as it stands, 1200, while the Codex row below has the cached
  // part taken off: 1200 - 800 = 400. The Codex total is 1200 + 34 = 1234.
  EXPECT_EQ(claude_seen.rows[0], (UseRow{row_key({"msg_fake_0005"}), 1798333478, 1200, 34, 800}));
  Seen codex_seen = read_fixture(Agent::codex, "codex-0.169.0-rollout.jsonl");
  ASSERT_EQ(codex_seen.rows.size(), 1u);
  EXPECT_EQ(codex_seen.rows[0], (UseRow{row_key({"2026-12-27T01:04:19.381Z", "1234"}), 1798333459, 400, 34, 800}));
  EXPECT_EQ(codex_seen.total, 1234u);
  // The weekly window, which Codex writes under "secondary".
  EXPECT_EQ(codex_seen.marks, (std::vector<LimitSample>{{1798333459, 42, 1799300000}}));
}
