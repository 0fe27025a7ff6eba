/*
 * Checks the path of a turn's token usage: out of an item's JSON into a TurnUsage, back into JSON
 * as news, and through the two booking callbacks into the ledger of a store in a temporary folder.
 * The parsing tests are tables of inputs with exact expected values. The booking tests give a
 * fresh App just a store, send items through the callback and read the ledger back.
 */
#include "core/usage_news.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/app_state.h"
#include "test_support.h"

using namespace corvella;
using namespace corvella::engines;
using corvella::test::TempDir;

TEST(UsageNews, ShowsTokensAndAKnownPrice) {
  struct Case {
    std::optional<double> usd;
    const char* shown;
  } cases[] = {
      {std::nullopt, R"({"usage":{"in":1200,"out":350,"usd":null}})"},
      {0.0124, R"({"usage":{"in":1200,"out":350,"usd":1.24E-2}})"},
      {0.0, R"({"usage":{"in":1200,"out":350,"usd":0E0}})"},
  };
  for (const auto& c : cases) {
    // The 300 cached tokens appear in none of the expected texts, so sending them on would fail
    // here. A missing price must stay null, while a price of zero is a known price and is written
    // as 0E0.
    TurnUsage u{.usd = c.usd, .in = 1200, .cached = 300, .out = 350};
    EXPECT_EQ(to_json(usage_news(u)), c.shown);
  }
}

TEST(UsageNews, UsageOfItem) {
  struct Case {
    const char* item;
    // No value means the item is not an object or has no "usage" key. A "usage" that is there but
    // unusable, such as null or a list, still gives a TurnUsage, with the unreadable parts left at
    // zero or unpriced.
    std::optional<TurnUsage> usage;
  } cases[] = {
      {R"({"usage":{"in":10,"out":5,"usd":null}})", TurnUsage{.in = 10, .out = 5}},
      {R"({"usage":{"in":10,"out":5,"usd":0.5},"text":"x"})", TurnUsage{.usd = 0.5, .in = 10, .out = 5}},
      {R"({"usage":{"in":10.5,"out":5}})", TurnUsage{.in = 0, .out = 5}},
      {R"({"usage":{"in":18446744073709551615,"out":0}})", TurnUsage{.in = UINT64_MAX}},
      {R"({"usage":{"in":-5,"out":"x","usd":"1"}})", TurnUsage{}},
      {R"({"usage":{"usd":2}})", TurnUsage{.usd = 2.0}},
      {R"({"usage":null})", TurnUsage{}},
      {R"({"usage":[1,2]})", TurnUsage{}},
      {R"({"text":"hi"})", std::nullopt},
      {R"("a string")", std::nullopt},
      {R"([{"usage":{}}])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = usage_of_item(parse_json(c.item).value());
    // Stops the test on a mismatch, so that c.usage surely holds a value where it is dereferenced
    // below.
    ASSERT_EQ(got.has_value(), c.usage.has_value()) << c.item;
    if (!got) continue;
    EXPECT_EQ(got->in, c.usage->in) << c.item;
    EXPECT_EQ(got->cached, 0u) << c.item;
    EXPECT_EQ(got->out, c.usage->out) << c.item;
    EXPECT_EQ(got->usd, c.usage->usd) << c.item;
  }
}

TEST(UsageNews, OutputTokensAreAWholeNumber) {
  struct Case {
    const char* item;
    std::uint64_t tokens;
  } cases[] = {
      {R"({"output_tokens":42})", 42},   {R"({"output_tokens":-1})", 0}, {R"({"output_tokens":"42"})", 0},
      {R"({"output_tokens":{}})", 0},    {R"({"output_tokens":null})", 0}, {R"({"output_tokens":4.0})", 0},
      {R"({"tokens":42})", 0},           {"42", 0},
  };
  // Only a non-negative integer counts: 4.0 gives 0 just as "42" in quotes does, and so do a
  // missing key and an item that is no object.
  for (const auto& c : cases) EXPECT_EQ(read_output_tokens(parse_json(c.item).value()), c.tokens) << c.item;
}

TEST(UsageNews, BookingCallbackBooksThenPassesTheItemOn) {
  TempDir dir;
  auto app = std::make_shared<App>();
  app->store = std::make_shared<Store>(dir.path);
  std::vector<std::pair<json::value, std::size_t>> passed;  // each item with the bookings made before it
  // Reads the saved count from within the callback. It gives 1 for the first item only if the
  // booking was written before the item was passed on.
  auto booked = [&] {
    auto rows = read_usage_ledger(*app->store);
    return rows.empty() ? 0 : number_of(rows[0].at("n")).value_or(0);
  };
  NewsFn news = book_usage_from_event(Pick{"codex", "gpt-6-sol"}, app, "api", [&](const json::value& item) {
    passed.emplace_back(item, static_cast<std::size_t>(booked()));
  });
  auto item = parse_json(R"({"usage":{"in":1200,"out":350,"usd":null}})").value();
  news(item);
  // Without usage the item is still passed on but adds no booking, so the single row keeps n at 1.
  news(json::object{{"text", "hi"}});

  ASSERT_EQ(passed.size(), 2u);
  EXPECT_EQ(passed[0].first, item);
  EXPECT_EQ(passed[0].second, 1u);
  EXPECT_EQ(to_json(passed[1].first), R"({"text":"hi"})");
  auto rows = read_usage_ledger(*app->store);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(to_json(rows[0]),
            R"({"from":"api","kind":"codex","model":"gpt-6-sol","n":1,"in":1200,"out":350,"usd":0E0,"unknown":1})");
}

TEST(UsageNews, PlanAnswersAreBookedAsPlan) {
  TempDir dir;
  auto app = std::make_shared<App>();
  app->store = std::make_shared<Store>(dir.path);
  int passed = 0;
  book_usage_as_plan(Pick{"claude", "claude-opus-5"}, app, [&](const json::value&) { ++passed; })(
      parse_json(R"({"usage":{"in":3,"out":4}})").value());
  EXPECT_EQ(passed, 1);
  auto rows = read_usage_ledger(*app->store);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("from"), "plan");
  // The item has no price, yet a plan booking does not count it as unknown; the same gap booked as
  // "api" above gives 1.
  EXPECT_EQ(rows[0].at("unknown"), 0);
}
