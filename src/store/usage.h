#pragma once
// The usage ledger ("usage" section): per local calendar month ("%Y-%m"), per entry "from|kind|model",
// the answers booked, tokens in and out, dollars, and how many answers on the user's key came without a price.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

#include "store/store.h"

namespace corvella {

// One answer's use as the engines report it: its price when known, and its tokens. `in` counts the
// cached input tokens too; they are reported (and priced lower) but not booked apart.
struct TurnUsage {
  std::optional<double> usd;
  std::uint64_t in = 0, cached = 0, out = 0;
};

// "api": paid on the user's own key; other ways of payment (such as "plan") come from the chat turns.
inline constexpr std::string_view paid_on_key = "api";

// Books one answer. A failed write loses that booking and is not reported.
void record_usage(Store& store, std::string_view from, std::string_view kind, std::string_view model,
                  const TurnUsage& usage);

// This month's records {from, kind, model, n, in, out, usd, unknown}, in the month's order.
json::array read_usage_ledger(Store& store);

// Dollars spent this month on the user's keys for the company.
double api_spend(Store& store, std::string_view company);

// The same at a given moment, whose local month decides where a booking goes.
void record_usage_at(Store& store, std::string_view from, std::string_view kind, std::string_view model,
                     const TurnUsage& usage, std::time_t at);
json::array read_usage_ledger_at(Store& store, std::time_t at);

}  // namespace corvella
