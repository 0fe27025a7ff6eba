/*
 * Checks the ledger in usage.json, where bookings add up under a month and then under a
 * "from|kind|model" key, and where reading turns one month's entries into rows. The month depends
 * on local time, so the tests set TZ before they book. Most bookings take a fixed time; api_spend
 * takes none, so its test also books at the current time.
 */
#include <gtest/gtest.h>

#include "store/usage.h"
#include "test_support.h"

using namespace corvella;
using corvella::test::read_file;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;
using corvella::test::write_file;

namespace {

// 2026-02-01 03:30:00 UTC: still January in New York's winter time, already February in Tokyo.
constexpr std::time_t boundary = 1769916600;

// Reads the file itself instead of going through the ledger reader, so the tests see the saved
// form and key order. The object is returned as a copy because the parsed value ends with this
// statement.
json::object month(Store& store, const char* key) {
  return parse_json(read_file(store.folder / "usage.json"))->at(key).as_object();
}

}  // namespace

TEST(Usage, BookingsAddUpPerEntryInTheirOrder) {
  ScopedEnv tz("TZ", "UTC0");
  TempDir dir;
  Store store(dir.path);
  record_usage_at(store, "api", "claude", "opus", {.usd = 0.25, .in = 10, .cached = 99, .out = 5}, boundary);
  // Adds to the entry made above: n 2, in 10 + 1 = 11, out 5 + 2 = 7, usd 0.25 + 0.5 = 0.75. The
  // 99 cached tokens are not stored.
  record_usage_at(store, "api", "claude", "opus", {.usd = 0.5, .in = 1, .out = 2}, boundary);
  // An api booking without a price raises unknown to 1 and leaves usd at 0; the plan booking after
  // it, also unpriced, keeps unknown at 0.
  record_usage_at(store, "api", "claude", "sonnet", {.in = 7, .out = 3}, boundary);
  record_usage_at(store, "plan", "codex", "gpt", {.in = 4, .out = 4}, boundary);
  EXPECT_EQ(to_json(month(store, "2026-02")),
            R"({"api|claude|opus":{"n":2,"in":11,"out":7,"usd":7.5E-1,"unknown":0},)"
            R"("api|claude|sonnet":{"n":1,"in":7,"out":3,"usd":0E0,"unknown":1},)"
            R"("plan|codex|gpt":{"n":1,"in":4,"out":4,"usd":0E0,"unknown":0}})");
  auto rows = read_usage_ledger_at(store, boundary);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(to_json(rows[0]), R"({"from":"api","kind":"claude","model":"opus","n":2,"in":11,"out":7,"usd":7.5E-1,"unknown":0})");
}

TEST(Usage, OddStoredValuesAndNames) {
  ScopedEnv tz("TZ", "UTC0");
  TempDir dir;
  Store store(dir.path);
  write_file(dir.path / "usage.json",
             R"({"2026-02":{"api|claude|m":{"n":2.7,"in":-4,"out":"x","usd":"y","unknown":1,"extra":1},)"
             R"("api|local|org/m|q4":{"n":1},"loner":{"n":1},"api|gemini":5}})");
  // Booking onto damaged values repairs them: n goes from 2.7 to 3, the negative and the text
  // counts start again from 0, and the extra key is dropped.
  record_usage_at(store, "api", "claude", "m", {.usd = 1.0, .in = 1, .out = 1}, boundary);
  EXPECT_EQ(to_json(month(store, "2026-02")["api|claude|m"]), R"({"n":3,"in":1,"out":1,"usd":1E0,"unknown":1})");
  auto rows = read_usage_ledger_at(store, boundary);
  ASSERT_EQ(rows.size(), 4u);
  // Only the first two bars separate names, so a model may hold a bar itself. Names that are
  // missing become null, and an entry that is no object, here 5, still gives a row with its names
  // alone.
  EXPECT_EQ(rows[1].at("model"), "org/m|q4");
  EXPECT_EQ(to_json(rows[2]), R"({"from":"loner","kind":null,"model":null,"n":1})");
  EXPECT_EQ(to_json(rows[3]), R"({"from":"api","kind":"gemini","model":null})");
}

TEST(Usage, LocalTimeDecidesTheMonth) {
  struct Case {
    const char* tz;
    const char* month;
  } cases[] = {{"EST5", "2026-01"}, {"JST-9", "2026-02"}};
  // In a TZ text a positive offset lies west of UTC. EST5 makes the boundary 22:30 on 31 January,
  // JST-9 makes it 12:30 on 1 February.
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    TempDir dir;
    Store store(dir.path);
    record_usage_at(store, "api", "claude", "opus", {.usd = 2.0, .in = 1, .out = 1}, boundary);
    auto ledger = parse_json(read_file(dir.path / "usage.json"))->as_object();
    ASSERT_EQ(ledger.size(), 1u);
    EXPECT_EQ(ledger.begin()->key(), c.month) << c.tz;
    // Reading must work out the month by the same local time as booking, or the entry would not be
    // found.
    EXPECT_EQ(read_usage_ledger_at(store, boundary).size(), 1u);
  }
}

TEST(Usage, ApiSpendCountsThisMonthsKeyAnswersOfTheCompany) {
  ScopedEnv tz("TZ", "UTC0");
  TempDir dir;
  Store store(dir.path);
  EXPECT_EQ(api_spend(store, "claude"), 0);
  record_usage_at(store, "api", "claude", "opus", {.usd = 1.5}, boundary - 40 * 86400);  // last month
  record_usage_at(store, "api", "claude", "opus", {.usd = 2.0}, std::time(nullptr));
  record_usage_at(store, "api", "claude", "haiku", {.usd = 0.25}, std::time(nullptr));
  record_usage_at(store, "plan", "claude", "opus", {.usd = 9.0}, std::time(nullptr));
  record_usage_at(store, "api", "codex", "gpt", {.usd = 4.0}, std::time(nullptr));
  // The two models add up, 2.0 + 0.25. Left out are the 1.5 of an earlier month, the 9.0 booked as
  // plan and the 4.0 of codex.
  EXPECT_DOUBLE_EQ(api_spend(store, "claude"), 2.25);
}
