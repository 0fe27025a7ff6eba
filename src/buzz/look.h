#pragma once
// Buzz's look at the screen before each step: the monitor under the pointer, scaled like every picture
// for a model and compared with the pane's previous Buzz look. An unchanged screen sends nothing, a
// small change only the part that changed (with where it lies), anything else the whole picture. The
// look is also the pane's last picture, so the model's points map back to the screen.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "screen/capture.h"
#include "util/result.h"

namespace corvella::buzz {

struct BuzzLook {
  enum class Kind { picture, unchanged, failure } kind = Kind::failure;
  std::string jpeg;
  // A cut-out's left and top edge in the pixels of the whole scaled picture; none for a whole picture.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> at;
  std::string failure;
};

// The part to send of a W x H picture whose thumbnails were compared, in picture pixels, or none when
// the whole picture goes: the box of the thumbnail pixels that differ by 25 or more, one thumbnail pixel
// wider on every side, kept only while it covers at most 40 % of the picture.
struct CutOut {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const CutOut&) const = default;
};
std::optional<CutOut> changed_part(const screen::Picture& before, const screen::Picture& now, std::uint32_t w,
                                   std::uint32_t h);

// `whole` asks for the whole picture whatever changed. Blocks.
BuzzLook buzz_look(std::string_view pane, bool whole);
// The same over a capture already made.
BuzzLook buzz_look_of_shot(std::string_view pane, Result<screen::ScreenShot> shot, bool whole);

// The pane's remembered look goes, so that its next look is whole.
void forget_buzz_look(std::string_view pane);

// Test builds only: where the looks' captures come from (none: the monitor under the pointer).
void set_buzz_capture_for_tests(std::function<Result<screen::ScreenShot>()> capture);

}  // namespace corvella::buzz
