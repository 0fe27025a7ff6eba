#pragma once
// The user's monthly spending caps on their own keys, per company, and the "backup" command that sets
// them together with the switch to go on with the key when a plan runs out.
#include <string>
#include <string_view>

#include "core/commands.h"
#include "store/store.h"

namespace corvella {

struct BackupSetting {
  bool auto_switch = false;  // go on with the user's own key when a plan runs out
  json::object caps;         // company -> dollars a month
};
BackupSetting backup_setting(Store& store);

}  // namespace corvella

namespace corvella::api {

inline constexpr double default_monthly_cap = 20;

// {"claude", "codex", "gemini"}: "backup"'s "caps" member when a finite number not below 0, else its
// older "cap" when a finite number not below 0, else 20. Every cap is such a number. Never fails.
json::object backup_caps_settings(Store& store);

// "Your <company> API limit for this month ($<cap>) is reached. ..." with the cap in its shortest
// decimal form ("20", "12.5").
std::string cap_reached_text(std::string_view company, double cap);

// The reader of the command's "caps" argument: an object whose entries are all JSON numbers, else the
// dispatcher's refusal of the argument ("invalid type: string \"x\", expected f64"). Which companies
// and which numbers are allowed is the command's own check.
Result<> check_caps(const json::value& caps);

// The "backup" command: "auto" (whether to go on with the key when the plan runs out) and "caps" (an
// object of company -> dollars, for any of "claude", "codex" and "gemini"; the others keep their
// caps). The setting is written whole, the three caps always present; the older single "cap" is
// dropped. One bad entry refuses the whole call and nothing is saved. Answers null.
asio::awaitable<Result<json::value>> backup_command(Context& ctx);

}  // namespace corvella::api
