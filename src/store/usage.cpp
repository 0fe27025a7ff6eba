/*
 * Books each answer's tokens and price into the "usage" section and reads one month of it back as
 * flat records. A booking goes through change_section, so its read, addition and write happen
 * under one hold of the store's lock and concurrent bookings add up. Reading takes that lock only
 * for store_read, then works on its own copy. The entry key joined with "|" when booking is taken
 * apart again when reading, so the two must change together.
 */
#include "store/usage.h"

#include <cmath>

#include "util/time.h"

namespace corvella {

namespace {

// A stored count: the number's whole part; missing, negative, non-numbers and NaN count as 0.
std::uint64_t count_of(const json::object& entry, std::string_view key) {
  auto* v = entry.if_contains(key);
  auto n = v ? number_of(*v) : std::nullopt;
  if (!n || !(*n > 0)) return 0;
  // A double of 2^64 or more cannot be cast to uint64_t with a defined result; the limit lies a
  // little below that, so 1.8e19 already gives UINT64_MAX.
  if (*n >= 1.8e19) return UINT64_MAX;
  return static_cast<std::uint64_t>(*n);
}

// Counts stop at the largest one rather than wrap around.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

double dollars_of(const json::object& entry) {
  auto* v = entry.if_contains("usd");
  return v ? number_of(*v).value_or(0) : 0;
}

}  // namespace

void record_usage(Store& store, std::string_view from, std::string_view kind, std::string_view model,
                  const TurnUsage& usage) {
  record_usage_at(store, from, kind, model, usage, std::time(nullptr));
}

json::array read_usage_ledger(Store& store) { return read_usage_ledger_at(store, std::time(nullptr)); }

void record_usage_at(Store& store, std::string_view from, std::string_view kind, std::string_view model,
                     const TurnUsage& usage, std::time_t at) {
  std::string name = std::string(from) + "|" + std::string(kind) + "|" + std::string(model);
  (void)change_section(store, "usage", [&](json::object& ledger) {
    json::value& month = ledger[month_key(at)];
    // A month that holds anything but an object cannot be booked into; start it again.
    if (!month.is_object()) month = json::object();
    json::value& slot = month.get_object()[name];
    // A copy, since the slot is replaced whole below; an entry that is not an object starts from
    // zero.
    json::object old = slot.is_object() ? slot.get_object() : json::object();
    double usd = dollars_of(old) + usage.usd.value_or(0);
    bool unpriced = from == paid_on_key && !usage.usd;
    slot = json::object{
        {"n", plus(count_of(old, "n"), 1)},
        {"in", plus(count_of(old, "in"), usage.in)},
        {"out", plus(count_of(old, "out"), usage.out)},
        {"usd", std::isfinite(usd) ? json::value(usd) : json::value(nullptr)},
        {"unknown", plus(count_of(old, "unknown"), unpriced ? 1 : 0)},
    };
    return true;
  });
}

json::array read_usage_ledger_at(Store& store, std::time_t at) {
  json::array out;
  auto ledger = store_read(store, "usage");
  if (!ledger) return out;
  const json::value* month = member(*ledger, month_key(at));
  if (!month || !month->is_object()) return out;
  for (const auto& [name, entry] : month->get_object()) {
    std::string_view rest = name;
    // Takes the text up to the next bar. A null data pointer marks that nothing is left, unlike an
    // empty last piece: "a|b" gives model null, "a|b|" gives "", and "a|b|c|d" gives "c|d".
    auto piece = [&]() -> json::value {
      if (rest.data() == nullptr) return nullptr;
      auto bar = rest.find('|');
      std::string_view p = rest.substr(0, bar);
      rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
      return json::value(p);
    };
    json::object record;
    record["from"] = piece();
    record["kind"] = piece();
    record["model"] = rest.data() == nullptr ? json::value(nullptr) : json::value(rest);
    // A stored field named like a piece of the key would replace that piece.
    if (const auto* fields = entry.if_object())
      for (const auto& [k, v] : *fields) record[k] = v;
    out.push_back(std::move(record));
  }
  return out;
}

double api_spend(Store& store, std::string_view company) {
  double sum = 0;
  for (const auto& record : read_usage_ledger(store)) {
    // A record whose kind is null matches no company.
    if (text_member(record, "from") != paid_on_key || text_member(record, "kind") != company) continue;
    if (const json::value* usd = member(record, "usd")) sum += number_of(*usd).value_or(0);
  }
  return sum;
}

}  // namespace corvella
