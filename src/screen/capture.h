#pragma once
// Pictures of the user's real screen: the monitor under the pointer at full size, and the picture a
// model is shown of it, kept as the pane's last look so that later steps map its points to the desktop.
// Only an X11 session can be seen; a hidden run never touches the screen.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "screen/state.h"
#include "util/result.h"

namespace corvella::screen {

// One monitor's pixels (RGBA, alpha 255) and where it lies on the desktop.
struct ScreenShot {
  Picture picture;
  std::int32_t left = 0, top = 0;
  std::uint32_t width = 0, height = 0;
};

// A head of the X screen, in desktop pixels.
struct Head {
  std::int32_t left = 0, top = 0;
  std::uint32_t width = 0, height = 0;
  bool primary = false;
};

// The head a capture takes: the one under the pointer, else the primary, else the first; nothing when
// there is no head.
std::optional<Head> head_for_pointer(const std::vector<Head>& heads, std::int64_t x, std::int64_t y);

// Windows of our own that no picture shows (Buzz's): their X ids now, and the lock under which their
// shapes change. A capture hides them for the moment of its grab and puts them back.
struct HiddenWindows {
  std::function<std::vector<unsigned long>()> ids;
  std::mutex* shapes = nullptr;
};
void hide_from_pictures(HiddenWindows windows);

// The monitor under the pointer. Blocks; keeps no state, so it may run on several threads at once.
Result<ScreenShot> capture_monitor();

struct LookResult {
  enum class Kind { picture, unchanged, failure } kind = Kind::failure;
  std::string jpeg;  // a new picture's bytes
  std::uint32_t width = 0, height = 0;
  std::string failure;
};

// A new picture of the screen for the pane (scaled, JPEG), or "unchanged" when it looks as at the
// pane's last look and `again` is false. The look is kept in the pane's entry, made when needed. Blocks.
LookResult screen_picture(std::string_view pane, bool again);
// The same over a capture already made.
LookResult picture_of_shot(std::string_view pane, Result<ScreenShot> shot, bool again);

// The pane's next look is a new picture, while its view stays as it is.
void mark_look_stale(std::string_view pane);

}  // namespace corvella::screen
