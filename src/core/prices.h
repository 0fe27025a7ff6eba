#pragma once
// What an answer on a user's own key costs, from the models' list prices.
#include <optional>
#include <string_view>

#include "store/usage.h"

namespace corvella::engines {

// The turn's price in US dollars from its token counts (its own `usd` is not looked at), or nothing
// for a model id not in the price list. The id must match byte for byte. A turn of no tokens costs 0.
std::optional<double> model_cost_usd(std::string_view model, const TurnUsage& usage);

}  // namespace corvella::engines
