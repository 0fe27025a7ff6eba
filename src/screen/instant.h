#pragma once
// Short commands typed into the Buzz bar or said in voice mode that happen at once, without a model:
// scroll, next tab, zoom, click here, type, press, open. A text that is one of them becomes one command
// line, gated like a model's, shown in Dry run or carried out in Drive; every other text is handed back
// to go to the chat.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace corvella::screen {

namespace instant {
struct Open {
  std::string target;  // a web address with its scheme, or an app's or folder's name as written
  bool operator==(const Open&) const = default;
};
// Exactly one of the two is not 0.
struct Scroll {
  std::int32_t notches = 0;  // wheel units, 120 a notch; positive scrolls down
  double pages = 0;          // screen pages; positive scrolls down
  bool operator==(const Scroll&) const = default;
};
struct Keys {
  std::vector<std::string> keys;  // pressed together, in the command language's names
  bool operator==(const Keys&) const = default;
};
struct Click {
  std::uint8_t count = 1;  // 1 or 2; a right click is always 1
  bool right = false;
  bool operator==(const Click&) const = default;
};
struct Type {
  std::string text;
  bool operator==(const Type&) const = default;
};
// The last scroll again, its amounts times the factor (1.0 or 0.5).
struct Repeat {
  std::int32_t dx = 0, dy = 0;
  double factor = 1.0;
  bool operator==(const Repeat&) const = default;
};
}  // namespace instant

using InstantAction =
    std::variant<instant::Open, instant::Scroll, instant::Keys, instant::Click, instant::Type, instant::Repeat>;

// What the caller remembers of the pane's last instant scroll. Usable when present, at most 15 seconds
// old and not of zero amounts.
struct RecentScroll {
  bool present = false;
  double seconds = 0;  // since it ran; never negative
  std::int32_t dx = 0, dy = 0;
};

// The action a plain command stands for, or nothing: for a text no rule covers, one too long (more than
// 2016 bytes), one with a line break inside, or one that would have to be guessed. Pure; any thread.
std::optional<InstantAction> instant_command(std::string_view text, const RecentScroll& last);

// The inside of a text in matching straight quotes, or in curly double quotes; nothing otherwise.
std::optional<std::string> strip_quotes(std::string_view text);

// The one command line for an action at the target point (pixels of the captured monitor) on a monitor
// `height` pixels high; the user's error text when there is none (a click without a known pointer, an
// open target that may not be opened).
Result<std::string> instant_line(const InstantAction& action, std::optional<std::pair<std::int32_t, std::int32_t>> pointer,
                                 std::uint32_t width, std::uint32_t height);

// The command done at once for the pane, in the pane's mode; screen help is switched on in Dry run for a
// pane that had it off. One of {"matched": false, "sendToChat": true}, {"matched": true, "error"},
// {"matched": true, "mode": "dry", "line"} or {"matched": true, "mode": "drive", "line", "ran", "report"}.
// Blocks (it captures the screen and may send input): run it on the pool for blocking work.
json::value screen_command(std::string_view pane, std::string_view text);

}  // namespace corvella::screen
