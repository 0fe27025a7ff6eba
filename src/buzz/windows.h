#pragma once
// Buzz's two windows: the bar ("buzzbar") floating at the top of the monitor Buzz works on, and the
// bubble layer ("buzzbubble") over that whole monitor, which never takes a click. A window pass, on a
// short-lived thread of its own, makes them follow the bar's record; both go with the main window.
// The commands of the bar's page live here too.
//
// Lock order: the window lock (held across a whole pass and every placement), then the bar record's.
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "buzz/buzzbar.h"
#include "core/application.h"
#include "core/commands.h"
#include "util/json.h"

namespace corvella::buzz {

struct BuzzWindow {
  std::string_view label, page;
  int width = 0, height = 0;  // logical pixels when made
  bool bar = false;
};
// Always handled in this order.
inline constexpr BuzzWindow buzz_window_table[] = {{"buzzbar", "buzzbar.html", 520, 94, true},
                                                   {"buzzbubble", "bubble.html", 400, 300, false}};

// Held by whoever builds, destroys or places a Buzz window, for the whole of it.
std::mutex& window_sync_lock();

// The bar's saved place: the number "x" of the settings key "buzzbar" clamped to 0..1, or the middle
// (0.5) when the key, its "x" or a finite number there is missing.
double saved_bar_fraction(const std::optional<json::value>& saved);
// The bar's physical place on the monitor at that scale: its width, left edge and top edge.
struct BarPlace {
  std::int32_t x = 0, y = 0, width = 0;
  bool operator==(const BarPlace&) const = default;
};
BarPlace bar_place(const ScreenRect& rect, double scale, double fraction);

// The monitor Buzz works on, found once and kept in the record: the one holding the main window, else
// the primary, else 1920 x 1080 at the origin. Takes the record's lock, never while it asks the shell.
ScreenRect buzz_screen_rect(const AppHandle& app);
// Moves the bar to its place and stretches the bubble layer over the monitor, one pixel short of its
// height; a window that is not there is passed by. The caller holds the window lock.
void place_buzz_windows(const AppHandle& app);
void destroy_windows(const AppHandle& app, std::initializer_list<std::string_view> labels);
// One pass: each window built, placed and shown or destroyed as the record wants it, then "buzzbar".
void sync_buzz_windows(const AppHandle& app);
// Our own pages only (our scheme and host both).
bool own_pages_only(std::string_view address);
// The main window's end takes both Buzz windows with it.
void close_buzz_with_main(const AppHandle& app);
// The last window of another program that had the keyboard while the bar was there; 0 for none.
unsigned long last_other_foreground();

// Test builds: waits until no window pass runs, and with `watchers_too` no foreground watcher either (a
// watcher ends once the bar is gone).
void wait_for_bar_passes(bool watchers_too = false);

// The drag's arithmetic: the bar's new left edge, `dx` CSS pixels from where the drag began, kept on
// the monitor; and the fraction of the monitor's width at which its centre then stands.
std::int32_t drag_x(std::int32_t start, double dx, double scale, const ScreenRect& rect, std::int32_t width);
double drag_fraction(std::int32_t x, std::int32_t width, const ScreenRect& rect);

// The bubble page's boxes [x, y, w, h] in CSS pixels: boxes without area left out, each kept within
// what a window can hold; nothing at all when the list is not one of four finite numbers each.
std::vector<DesktopRect> read_bubble_boxes(const json::array& boxes);

// buzzbar_drag {dx, end} -> {x, y}; buzzbar_send {text} -> the screen command's answer;
// buzzbar_test {what, pane} fails; buzzbar_refocus {} -> null; bubble_boxes {boxes} -> null.
asio::awaitable<Result<json::value>> buzzbar_drag(Context& ctx);
asio::awaitable<Result<json::value>> buzzbar_send(Context& ctx);
Result<json::value> buzzbar_test(Context& ctx);
Result<json::value> buzzbar_refocus(Context& ctx);
Result<json::value> bubble_boxes(Context& ctx);

}  // namespace corvella::buzz
