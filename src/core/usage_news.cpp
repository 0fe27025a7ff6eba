/*
 * Builds the usage item and reads it back for the ledger. The callbacks wrap another callback: an
 * item goes through usage_of_item, is recorded if that yields a use, and then travels on to the
 * wrapped one. Nothing here remembers what was booked, so wrapping a callback twice books its
 * items twice.
 */
#include "core/usage_news.h"

#include <cmath>

#include "core/app_state.h"

namespace corvella::engines {

json::value usage_news(const TurnUsage& usage) {
  json::value usd = nullptr;
  // A NaN or infinite price stays null because JSON has no number for it.
  if (usage.usd && std::isfinite(*usage.usd)) usd = *usage.usd;
  return json::object{{"usage", json::object{{"in", usage.in}, {"out", usage.out}, {"usd", std::move(usd)}}}};
}

std::uint64_t read_output_tokens(const json::value& v) {
  const json::object* o = v.if_object();
  return o ? count_of(o->if_contains("output_tokens")) : 0;
}

std::optional<TurnUsage> usage_of_item(const json::value& item) {
  const json::object* o = item.if_object();
  const json::value* reported = o ? o->if_contains("usage") : nullptr;
  if (!reported) return std::nullopt;
  TurnUsage usage;
  const json::object* fields = reported->if_object();
  if (!fields) return usage;
  usage.in = count_of(fields->if_contains("in"));
  usage.out = count_of(fields->if_contains("out"));
  if (const json::value* usd = fields->if_contains("usd"); usd && usd->is_number()) usage.usd = usd->to_number<double>();
  return usage;
}

void book_usage_item(Store& store, std::string_view way, const Pick& pick, const json::value& item) {
  if (auto usage = usage_of_item(item)) record_usage(store, way, pick.kind, pick.model, *usage);
}

NewsFn book_usage_from_event(Pick pick, std::shared_ptr<App> app, std::string way, NewsFn next) {
  return [pick = std::move(pick), app = std::move(app), way = std::move(way),
          next = std::move(next)](const json::value& item) {
    // Booked before the item is handed on, so the ledger entry does not depend on what next does.
    book_usage_item(*app->store, way, pick, item);
    if (next) next(item);
  };
}

NewsFn book_usage_as_plan(Pick pick, std::shared_ptr<App> app, NewsFn next) {
  return book_usage_from_event(std::move(pick), std::move(app), "plan", std::move(next));
}

}  // namespace corvella::engines
