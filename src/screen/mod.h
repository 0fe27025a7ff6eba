#pragma once
// Screen access: whether a pane lets a model see and act on the screen. Screen help is not built yet,
// so no pane has it on.
#include <string_view>

namespace corvella::screen {

bool screen_on(std::string_view pane);

}  // namespace corvella::screen
