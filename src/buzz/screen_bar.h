#pragma once
// The Buzz bar's part in a screen_do call, handed to the screen tool at set-up: the call's bubbles, the
// bar's move to the next step as each line finishes, and the bar after the run.
#include <string_view>

#include "screen/screen_do.h"

namespace corvella::buzz {

screen::ScreenBar screen_bar();

// After a run in `pane`: when the bar serves it, nothing is being done any more and the pill shows the
// pause exactly when the user's own touch ended the run; then "buzzbar" goes out. The bar's lists are
// brought up to date, and when the chats in Guide or Drive changed meanwhile, those of before the run
// get "buzzbar-screen".
void bar_after_screen_run(std::string_view pane, bool paused);

}  // namespace corvella::buzz
