#include "screen/image.h"

#include <algorithm>
#include <cmath>
#include <limits>

#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace corvella::screen {

namespace {

std::uint32_t scaled_side(std::uint32_t side, double factor) {
  double v = std::round(static_cast<double>(side) * factor);
  v = std::clamp(v, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(v));
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> shown_size(std::uint32_t w, std::uint32_t h) {
  std::uint32_t m = std::max(w, h);
  if (m <= longest_side) return {w, h};
  double f = static_cast<double>(longest_side) / static_cast<double>(m);
  return {scaled_side(w, f), scaled_side(h, f)};
}

Picture resized(const Picture& rgba, std::uint32_t w, std::uint32_t h) {
  Picture out{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  if (rgba.width == w && rgba.height == h) {
    out.pixels = rgba.pixels;
    return out;
  }
  stbir_resize_uint8_generic(rgba.pixels.data(), static_cast<int>(rgba.width), static_cast<int>(rgba.height), 0,
                             out.pixels.data(), static_cast<int>(w), static_cast<int>(h), 0, 4,
                             STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
                             STBIR_COLORSPACE_LINEAR, nullptr);
  return out;
}

Picture grey_thumbnail(const Picture& rgba) {
  Picture small = resized(rgba, thumb_width, thumb_height);
  Picture grey{thumb_width, thumb_height, std::vector<std::uint8_t>(std::size_t{thumb_width} * thumb_height)};
  for (std::size_t i = 0; i < grey.pixels.size(); ++i) {
    const std::uint8_t* p = &small.pixels[i * 4];
    grey.pixels[i] = static_cast<std::uint8_t>((2126u * p[0] + 7152u * p[1] + 722u * p[2]) / 10000u);
  }
  return grey;
}

bool same_screen(const Picture& before, const Picture& now) {
  if (before.width != now.width || before.height != now.height || before.pixels.size() != now.pixels.size())
    return false;
  if (now.pixels.empty()) return true;
  std::uint32_t sum = 0, far_apart = 0;
  for (std::size_t i = 0; i < now.pixels.size(); ++i) {
    int d = std::abs(int(before.pixels[i]) - int(now.pixels[i]));
    sum += static_cast<std::uint32_t>(d);
    if (d >= 25) ++far_apart;
  }
  double mean = static_cast<double>(sum) / static_cast<double>(now.pixels.size());
  return mean <= 1.0 && far_apart < 2;
}

Result<std::string> jpeg_of(const Picture& rgba) {
  if (rgba.width == 0 || rgba.height == 0 || rgba.pixels.size() != std::size_t{rgba.width} * rgba.height * 4)
    return fail("The picture could not be made into a JPEG: it has no pixels.");
  std::string out;
  auto sink = [](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
  };
  if (!stbi_write_jpg_to_func(sink, &out, static_cast<int>(rgba.width), static_cast<int>(rgba.height), 4,
                              rgba.pixels.data(), jpeg_quality))
    return fail("The picture could not be made into a JPEG.");
  return out;
}

}  // namespace corvella::screen
