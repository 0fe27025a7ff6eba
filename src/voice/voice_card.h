#pragma once
// Which waiting change cards voice mode may answer: the title read out for a card, and for a card that
// must be clicked the sentence that says why. The page asks before it reads a card out; `decide` asks
// again for a spoken answer, on the card it holds itself.
#include <optional>
#include <string>

#include "core/commands.h"
#include "util/json.h"
#include "util/result.h"

namespace corvella::voice {

inline constexpr const char* needs_click_text = "This one needs a click.";

struct CardCheck {
  std::string title;
  std::optional<std::string> click;  // none: a spoken yes or no may answer it
};

// Any JSON value; keys of the wrong type count as missing.
CardCheck check_card(const json::value& card);

// voice_card {card}: {"title", "click"}.
Result<json::value> voice_card(Context& ctx);

}  // namespace corvella::voice
