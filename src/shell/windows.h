#pragma once
// The backend's answer to the windows' own events: a close request is held until the page has saved
// (with a 1.5 s watchdog), the main window's end closes every other window, and files dropped on a
// window become attachments for its page. Also the `window`, `zoom` and `zoom_test` commands.
#include <filesystem>
#include <string>
#include <vector>

#include "core/commands.h"

namespace corvella {

// Registers the handlers with the shell; the set-up's caller does this before the first window exists.
void handle_window_events(const AppHandle& app);

// A label that belongs to a browser pane: at least 8 bytes beginning exactly "browser-".
bool is_browser_label(std::string_view label);

// The body of a drop's own thread: "over" false, then "dropped" with one attachment per path, in order.
void handle_dropped_files(Application& app, const std::string& label, const std::vector<std::filesystem::path>& paths);

// Sends "closing" to every window but "main" and destroys each 1.5 s later unless its page ends it first.
void close_other_windows(Application& app);

Result<json::value> window_command(Context& ctx);
Result<json::value> zoom_command(Context& ctx);
Result<json::value> zoom_test_command(Context& ctx);

}  // namespace corvella
