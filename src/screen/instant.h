#pragma once
// Short commands typed into the Buzz bar or said in voice mode that happen at once, without a model
// (scroll, next tab, click here, type, press, open). None is known yet: every text is handed back to
// go to the chat.
#include <string_view>

#include "util/json.h"

namespace corvella::screen {

// {"matched": false, "sendToChat": true} for a text that is not done here; blocks while one runs.
json::value screen_command(std::string_view pane, std::string_view text);

}  // namespace corvella::screen
