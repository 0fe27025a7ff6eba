#include "screen/mod.h"

namespace corvella::screen {

bool screen_on(std::string_view) { return false; }

}  // namespace corvella::screen
