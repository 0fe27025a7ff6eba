#pragma once
// The Claude list of the shelf: the code sessions that Claude's desktop app keeps on this computer,
// grouped as the app's sidebar shows them. Blocking: it walks and reads the app's folder.
#include "util/json.h"

namespace corvella::shelf {

// The app's sidebar preferences out of its configuration: preferences → epitaxyPrefs, else null.
json::value sidebar_prefs(const json::value& config);

// A ShelfList {"groups": […]}, or "The Claude desktop app has no chats on this computer". Every call
// reads the folder afresh; nothing is kept. Throws std::system_error when a reader thread cannot start.
Result<json::value> list_claude_app_chats();

}  // namespace corvella::shelf
