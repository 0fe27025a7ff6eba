#pragma once
// The "usage" news item that ends an answer, and its booking in the usage ledger. Every path that sends
// news for an answer books through book_usage_item, so an answer is booked once, the same way, whoever
// wrote it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/news.h"
#include "core/records.h"
#include "store/usage.h"

namespace corvella {
struct App;
}

namespace corvella::engines {

// {"usage":{"in":..,"out":..,"usd":..}}: the price when known and finite, else null (a price of 0 is
// the number 0). Cached tokens are not shown apart.
json::value usage_news(const TurnUsage& usage);

// An object's "output_tokens" when it is a whole number not below 0 (a real number such as 4.0 is not
// one); 0 otherwise.
std::uint64_t read_output_tokens(const json::value& v);

// The use a news item reports: nothing unless the item is an object with a "usage" key. Tokens are the
// whole numbers not below 0 under "in" and "out" (anything else counts 0), the price is "usd" when it is
// a number. A "usage" that is not an object reports no tokens and no price, and is still booked.
std::optional<TurnUsage> usage_of_item(const json::value& item);

// Books the item's use, when it reports one, under the way of payment and the pick's kind and model.
void book_usage_item(Store& store, std::string_view way, const Pick& pick, const json::value& item);

// A news callback that books each item on the app's store and then hands the same item to `next`,
// whether it reported a use or not.
NewsFn book_usage_from_event(Pick pick, std::shared_ptr<App> app, std::string way, NewsFn next);
// The same for answers on the user's plan (way "plan").
NewsFn book_usage_as_plan(Pick pick, std::shared_ptr<App> app, NewsFn next);

}  // namespace corvella::engines
