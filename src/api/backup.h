#pragma once
// The user's monthly spending caps on their own keys, per company.
#include "store/store.h"

namespace corvella::api {

inline constexpr double default_monthly_cap = 20;

// {"claude", "codex", "gemini"}: "backup"'s "caps" member when a number not below 0, else its older "cap"
// when a number not below 0, else 20; a cap that is not finite is null. Never fails.
json::object backup_caps_settings(Store& store);

}  // namespace corvella::api
