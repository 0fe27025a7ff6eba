/*
 * Settles the plan or the key by ordered gates: a saved key, the user's switch, opening the key,
 * then the money left. Without `forced`, the first two fall back to the plan; a failure after them
 * is an error, not a quiet return to the plan.
 */
#include "api/sign_in.h"

#include "api/backup.h"
#include "store/keys.h"
#include "store/settings.h"
#include "store/usage.h"

namespace corvella::engines {

Result<std::optional<SignIn>> claude_sign_in(Store& store, bool forced) {
  json::object status = key_status(store);
  if (status["claude"].is_null()) {
    if (forced) return fail("No API key saved for this company");
    return std::nullopt;
  }
  if (!forced) {
    auto chosen = setting_value(store, "claude_key");
    if (chosen && chosen->is_bool() && !chosen->as_bool()) return std::nullopt;  // switched off for Claude
  }
  auto key = read_saved_key(store, "claude");
  if (!key) return fail("This computer could not open your saved Claude key. Save it again on the Usage and keys page.");
  json::object caps = api::backup_caps_settings(store);
  // A missing or non-numeric cap counts as 0, so nothing is left and the key is refused. With a
  // cap of 20 and 20 spent, `left` is 0 and is refused too.
  double cap = number_of(caps["claude"]).value_or(0);
  double left = cap - api_spend(store, "claude");
  if (!(left > 0)) return fail(api::cap_reached_text("Claude", cap));
  return SignIn{std::move(*key), left};
}

}  // namespace corvella::engines
