/*
 * Checks the price of a turn worked out from a model id and its token counts, with rates per
 * million tokens. The expected sums are written out as output plus uncached and cached input, so a
 * changed rate or step shows which part moved. An id without a price gives no value, which is
 * different from a cost of zero.
 */
#include "core/prices.h"

#include <gtest/gtest.h>

#include <string>

using namespace corvella;
using corvella::engines::model_cost_usd;

TEST(Prices, CostOfATurn) {
  // The input count includes the cached tokens. In the first case 800,000 uncached at 4, 200,000
  // cached at 0.4 and 100,000 out at 15 make 3.20 + 0.08 + 1.50 = 4.78. The 272,000 and 272,001
  // pair shows that the step starts above the limit, and that the higher rate then covers the
  // whole input.
  struct Case {
    const char* model;
    TurnUsage usage;
    double usd;
  } cases[] = {
      // Past 272,000 input tokens a gpt- turn pays twice the input rates and half again the output rate.
      {"gpt-6-sol", {.in = 1'000'000, .cached = 200'000, .out = 100'000}, 4.78},
      {"gpt-6-sol", {.in = 272'000, .out = 1'000}, 0.554},
      {"gpt-6-sol", {.in = 272'001, .out = 1'000}, (1'000 * 15.0 + 272'001 * 4.0) / 1e6},
      {"gpt-5.6-luna", {.in = 300'000, .cached = 100'000, .out = 10}, (10 * 1.8 + (200'000 * 0.4 + 100'000 * 0.04)) / 1e6},
      {"claude-haiku-5-5", {.in = 100'000, .out = 1'000}, 0.0105},
      {"claude-haiku-5-5", {.in = 100'001, .cached = 1, .out = 1'000}, (1'000 * 2.5 + (100'000 * 0.5 + 0.05)) / 1e6},
      {"claude-haiku-4-5-20251001", {.in = 500'000, .out = 1'000}, (1'000 * 5.0 + 500'000 * 1.0) / 1e6},
      {"gemini-4-hydrogen", {.in = 400'000, .cached = 400'000}, 400'000 * 0.075 / 1e6},
      // More cached than sent: nothing is uncached, the cached ones are priced as they are.
      {"claude-opus-5", {.in = 10, .cached = 20, .out = 0}, 20 * 0.5 / 1e6},
      {"claude-sonnet-4-6", {}, 0},
  };
  for (const auto& c : cases) {
    auto cost = model_cost_usd(c.model, c.usage);
    ASSERT_TRUE(cost) << c.model;
    EXPECT_NEAR(*cost, c.usd, 1e-12) << c.model << " in " << c.usage.in;
  }
}

TEST(Prices, TheTurnsOwnPriceIsNotUsed) {
  // The 99 dollars carried in the usage must not show up; a million input tokens give 0.2.
  auto cost = model_cost_usd("gpt-6-luna", {.usd = 99.0, .in = 1'000'000});
  ASSERT_TRUE(cost);
  EXPECT_NEAR(*cost, 0.2, 1e-12);
}

TEST(Prices, OnlyTheExactIdHasAPrice) {
  // The last id is built with an explicit length to keep its zero byte; a comparison as a C string
  // would stop there and find a price.
  const std::string cases[] = {"gpt-6-Sol", "GPT-6-SOL", " gpt-6-sol", "gpt-6-sol ", "gpt-6-sol-latest", "gpt-6",
                               "gpt-9-unknown", "", std::string("gpt-6-sol\0", 10)};
  for (const auto& id : cases) EXPECT_FALSE(model_cost_usd(id, {.in = 10, .out = 10})) << id;
}
