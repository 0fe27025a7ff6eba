#pragma once
// Whether a Claude process or turn runs on the user's plan or on the Anthropic key saved in Corvella,
// and, on the key, how many dollars the month's cap still leaves.
#include <optional>
#include <string>

#include "core/turn.h"
#include "store/store.h"

namespace corvella::engines {


// Nothing: the plan. `forced`: the answer must go on the key (the user asked for it, or the plan's
// limit was reached and the user lets the key take over).
Result<std::optional<SignIn>> claude_sign_in(Store& store, bool forced);

}  // namespace corvella::engines
