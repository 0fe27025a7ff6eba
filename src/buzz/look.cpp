/*
 * Decides how much of the screen to send for a pane by comparing a small grey thumbnail of the
 * scaled shot with the one kept from that pane's last picture. buzz_look fetches the capture and
 * hands it to buzz_look_of_shot, which scales, compares, cuts and encodes. The thumbnail table and
 * the replaceable capture source are process-wide, and each sits behind its own mutex. A thumbnail
 * is stored only once its JPEG has been made, so a failed look leaves the earlier one in place for
 * the next comparison.
 */
#include "buzz/look.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>

#include "screen/image.h"

namespace corvella::buzz {

namespace {

using screen::Picture;

constexpr int strong_difference = 25;

// The two sizes are those of the scaled picture, not of the thumbnail; a look whose scaled size
// differs from them is not compared.
struct Thumb {
  Picture thumbnail;
  std::uint32_t picture_width = 0, picture_height = 0;
};

struct Thumbs {
  std::mutex lock;
  std::map<std::string, Thumb, std::less<>> by_pane;
};
Thumbs& thumbs() {
  static Thumbs table;
  return table;
}

struct CaptureSlot {
  std::mutex lock;
  std::function<Result<screen::ScreenShot>()> capture;
};
CaptureSlot& capture_slot() {
  static CaptureSlot slot;
  return slot;
}

// `part` must lie inside `rgba`, at 4 bytes a pixel, because copy_n checks no bounds; the clamp at
// the end of changed_part sees to that.
Picture cut(const Picture& rgba, const CutOut& part) {
  Picture out{part.width, part.height, {}};
  out.pixels.resize(std::size_t{part.width} * part.height * 4);
  for (std::uint32_t row = 0; row < part.height; ++row) {
    auto from = rgba.pixels.begin() + static_cast<std::ptrdiff_t>((std::size_t{part.y + row} * rgba.width + part.x) * 4);
    std::copy_n(from, std::size_t{part.width} * 4, out.pixels.begin() + static_cast<std::ptrdiff_t>(std::size_t{row} * part.width * 4));
  }
  return out;
}

}  // namespace

// For a 1000 x 500 picture with 100 x 50 thumbnails, one changed thumbnail pixel at (10, 5) gives
// the box 10..11 by 5..6, widened to 9..12 by 4..7, so the cut is 30 x 30 at (90, 40).
std::optional<CutOut> changed_part(const Picture& before, const Picture& now, std::uint32_t w, std::uint32_t h) {
  const std::uint32_t tw = now.width, th = now.height;
  if (w == 0 || h == 0 || tw == 0 || th == 0 || before.pixels.size() != now.pixels.size()) return std::nullopt;
  std::uint32_t left = tw, top = th, right = 0, bottom = 0;
  for (std::uint32_t y = 0; y < th; ++y)
    for (std::uint32_t x = 0; x < tw; ++x) {
      const std::size_t i = std::size_t{y} * tw + x;
      if (std::abs(int(before.pixels[i]) - int(now.pixels[i])) < strong_difference) continue;
      left = std::min(left, x);
      top = std::min(top, y);
      right = std::max(right, x + 1);
      bottom = std::max(bottom, y + 1);
    }
  if (right == 0) return std::nullopt;  // only the mean difference said changed
  left = left > 0 ? left - 1 : 0;
  top = top > 0 ? top - 1 : 0;
  right = std::min(right + 1, tw);
  bottom = std::min(bottom + 1, th);
  const double sx = double(w) / tw, sy = double(h) / th;
  const auto x0 = static_cast<std::uint32_t>(std::floor(left * sx));
  const auto y0 = static_cast<std::uint32_t>(std::floor(top * sy));
  const auto cw = std::min(static_cast<std::uint32_t>(std::ceil((right - left) * sx)), w);
  const auto ch = std::min(static_cast<std::uint32_t>(std::ceil((bottom - top) * sy)), h);
  // Compared in 64-bit whole numbers, without rounding: a 1000 x 500 picture allows a cut of up to
  // 200000 pixels, that size included.
  if (std::uint64_t{w} * h * 4 < std::uint64_t{cw} * ch * 10) return std::nullopt;
  const std::uint32_t x = std::min(x0, w - 1), y = std::min(y0, h - 1);
  return CutOut{x, y, std::min(cw, w - x), std::min(ch, h - y)};
}

BuzzLook buzz_look_of_shot(std::string_view pane, Result<screen::ScreenShot> shot, bool whole) {
  if (!shot) return BuzzLook{BuzzLook::Kind::failure, {}, std::nullopt, std::move(shot.error())};
  auto [w, h] = screen::shown_size(shot->picture.width, shot->picture.height);
  Picture shown = w == shot->picture.width && h == shot->picture.height ? std::move(shot->picture)
                                                                         : screen::resized(shot->picture, w, h);
  Picture thumb = screen::grey_thumbnail(shown);
  std::optional<Picture> before;
  {
    std::lock_guard hold(thumbs().lock);
    auto it = thumbs().by_pane.find(pane);
    if (it != thumbs().by_pane.end() && it->second.picture_width == w && it->second.picture_height == h)
      before = it->second.thumbnail;
  }
  std::optional<CutOut> part;
  if (!whole && before) {
    // An unchanged look stores nothing, so slow changes keep adding up against the same old
    // thumbnail until they count.
    if (screen::same_screen(*before, thumb)) return BuzzLook{BuzzLook::Kind::unchanged, {}, std::nullopt, {}};
    part = changed_part(*before, thumb, w, h);
  }
  auto jpeg = screen::jpeg_of(part ? cut(shown, *part) : shown);
  if (!jpeg) return BuzzLook{BuzzLook::Kind::failure, {}, std::nullopt, std::move(jpeg.error())};
  {
    std::lock_guard hold(thumbs().lock);
    thumbs().by_pane.insert_or_assign(std::string(pane), Thumb{thumb, w, h});
  }
  // The view and the stored picture describe the whole scaled picture even when only a cut goes
  // out; the cut's place in `at` is in those same pixels.
  screen::ScreenView view{w, h, shot->left, shot->top, shot->width, shot->height};
  screen::with_existing_entry(pane, [&](screen::PaneScreen& e) {
    e.last_look = screen::LastLook{std::move(thumb), std::move(shown), view, false};
  });
  BuzzLook out{BuzzLook::Kind::picture, std::move(*jpeg), std::nullopt, {}};
  if (part) out.at = std::pair{part->x, part->y};
  return out;
}

BuzzLook buzz_look(std::string_view pane, bool whole) {
  std::function<Result<screen::ScreenShot>()> capture;
  {
    std::lock_guard hold(capture_slot().lock);
    // Copied, so that the capture itself runs without the lock.
    capture = capture_slot().capture;
  }
  return buzz_look_of_shot(pane, capture ? capture() : screen::capture_monitor(), whole);
}

void forget_buzz_look(std::string_view pane) {
  std::lock_guard hold(thumbs().lock);
  if (auto it = thumbs().by_pane.find(pane); it != thumbs().by_pane.end()) thumbs().by_pane.erase(it);
}

void set_buzz_capture_for_tests(std::function<Result<screen::ScreenShot>()> capture) {
  std::lock_guard hold(capture_slot().lock);
  capture_slot().capture = std::move(capture);
}

}  // namespace corvella::buzz
