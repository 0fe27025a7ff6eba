#pragma once
// What a screen capture becomes before a model sees it: scaled to at most 1280 pixels on its longer
// side with a triangle filter, a small grey copy for telling whether the screen changed, and JPEG.
#include <cstdint>
#include <string>
#include <utility>

#include "screen/state.h"
#include "util/result.h"

namespace corvella::screen {

inline constexpr std::uint32_t longest_side = 1280;
inline constexpr std::uint32_t thumb_width = 64, thumb_height = 36;
inline constexpr int jpeg_quality = 70;

// The size a picture of w x h is shown at: itself when neither side is over 1280, else scaled so the
// longer side is exactly 1280 (each side rounded half away from zero, at least 1).
std::pair<std::uint32_t, std::uint32_t> shown_size(std::uint32_t w, std::uint32_t h);

// The RGBA picture resampled to w x h with the triangle filter (its support grows with the scale, the
// edges clamped), each direction on its own, in fixed point.
Picture resized(const Picture& rgba, std::uint32_t w, std::uint32_t h);
// The same over four bytes a pixel with rows `stride` bytes apart, red and blue swapped first when
// `bgrx` (the X server's order); the result is RGBA with alpha 255.
Picture resized_from(const std::uint8_t* pixels, std::size_t stride, std::uint32_t w, std::uint32_t h,
                     std::uint32_t out_w, std::uint32_t out_h, bool bgrx);

// The 64 x 36 grey copy of an RGBA picture (its aspect not kept), each pixel
// (2126 red + 7152 green + 722 blue) / 10000.
Picture grey_thumbnail(const Picture& rgba);

// Whether two grey thumbnails show the same screen: the same size, a mean difference of at most 1.0
// and fewer than two pixels that differ by 25 or more.
bool same_screen(const Picture& before, const Picture& now);

// Baseline JPEG at quality 70, alpha dropped.
Result<std::string> jpeg_of(const Picture& rgba);
// RGBA, 8 bits a channel.
Result<std::string> png_of(const Picture& rgba);

}  // namespace corvella::screen
