#include "api/backup.h"

#include <cmath>

#include "store/settings.h"

namespace corvella::api {

namespace {

std::optional<double> cap_of(const json::value* v) {
  if (!v) return std::nullopt;
  auto n = number_of(*v);
  if (!n || *n < 0) return std::nullopt;  // NaN fails the comparison too
  return n;
}

}  // namespace

json::object backup_caps_settings(Store& store) {
  json::value backup = setting_value(store, "backup").value_or(nullptr);
  const json::value* caps = member(backup, "caps");
  auto older = cap_of(member(backup, "cap"));
  json::object out;
  for (std::string_view company : {"claude", "codex", "gemini"}) {
    double cap = cap_of(caps ? member(*caps, company) : nullptr).value_or(older.value_or(default_monthly_cap));
    out[company] = std::isfinite(cap) ? json::value(cap) : json::value(nullptr);
  }
  return out;
}

}  // namespace corvella::api
