#pragma once
// The Claude list of the shelf: the code sessions that Claude's desktop app keeps on this computer,
// grouped as the app's sidebar shows them. Blocking: it walks and reads the app's folder.
#include <filesystem>

#include "util/json.h"

namespace corvella::shelf {

// The app's sidebar preferences out of its configuration: preferences → epitaxyPrefs, else null.
json::value sidebar_prefs(const json::value& config);

// A ShelfList {"groups": […]} with the Macs' cached chats merged in, or "The Claude desktop app has no
// chats on this computer" when there is neither the app's folder nor a Mac's list. Every call reads the
// app's folder afresh; the Macs' lists come from the cache of `data_folder`. Throws std::system_error
// when a reader thread cannot start.
Result<json::value> list_claude_app_chats(const std::filesystem::path& data_folder);

}  // namespace corvella::shelf
