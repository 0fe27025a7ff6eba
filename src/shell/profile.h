#pragma once
// The `profile` command: the name the sidebar greets the user with, and whether the run is hidden.
#include "core/commands.h"

namespace corvella {

// {"name", "quiet"}: the name from USERNAME, else USER, else "You"; never fails.
Result<json::value> profile(Context&);

}  // namespace corvella
