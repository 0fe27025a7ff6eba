#include "screen/image.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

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

// The triangle filter's taps of each output pixel along one direction: the first input pixel, how many,
// and their weights, which add up to exactly 1 << weight_bits. The support is the scale's (at least one
// pixel), and the edges are clamped by leaving out what lies beyond them.
constexpr int weight_bits = 12;
struct Taps {
  std::vector<std::uint32_t> first, count, at, weights;
};

Taps taps(std::uint32_t in, std::uint32_t out) {
  Taps t;
  t.first.resize(out);
  t.count.resize(out);
  t.at.resize(out);
  const double scale = static_cast<double>(in) / static_cast<double>(out), radius = std::max(scale, 1.0);
  std::vector<double> ws;
  for (std::uint32_t i = 0; i < out; ++i) {
    const double centre = (i + 0.5) * scale;
    const auto lo = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(centre - radius)));
    const auto hi = std::min<std::int64_t>(in, static_cast<std::int64_t>(std::ceil(centre + radius)));
    ws.clear();
    double total = 0;
    std::int64_t first = -1;
    for (std::int64_t x = lo; x < hi; ++x) {
      double d = std::abs(static_cast<double>(x) + 0.5 - centre) / radius, w = d < 1 ? 1 - d : 0;
      if (w <= 0 && first < 0) continue;
      if (first < 0) first = x;
      ws.push_back(w);
      total += w;
    }
    while (!ws.empty() && ws.back() <= 0) ws.pop_back();
    t.at[i] = static_cast<std::uint32_t>(t.weights.size());
    if (ws.empty() || total <= 0) {
      t.first[i] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(centre), 0, std::int64_t{in} - 1));
      t.count[i] = 1;
      t.weights.push_back(1u << weight_bits);
      continue;
    }
    t.first[i] = static_cast<std::uint32_t>(first);
    t.count[i] = static_cast<std::uint32_t>(ws.size());
    std::uint32_t given = 0, biggest = 0;
    std::size_t biggest_at = t.weights.size();
    for (double w : ws) {
      auto q = static_cast<std::uint32_t>(std::lround(w / total * (1 << weight_bits)));
      if (q > biggest) biggest = q, biggest_at = t.weights.size();
      t.weights.push_back(q);
      given += q;
    }
    t.weights[biggest_at] += (1u << weight_bits) - given;  // what the rounding lost or gave
  }
  return t;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> shown_size(std::uint32_t w, std::uint32_t h) {
  std::uint32_t m = std::max(w, h);
  if (m <= longest_side) return {w, h};
  double f = static_cast<double>(longest_side) / static_cast<double>(m);
  return {scaled_side(w, f), scaled_side(h, f)};
}

Picture resized(const Picture& rgba, std::uint32_t w, std::uint32_t h) {
  return resized_from(rgba.pixels.data(), std::size_t{rgba.width} * 4, rgba.width, rgba.height, w, h, false);
}

Picture resized_from(const std::uint8_t* pixels, std::size_t stride, std::uint32_t w, std::uint32_t h,
                     std::uint32_t out_w, std::uint32_t out_h, bool bgrx) {
  Picture out{out_w, out_h, std::vector<std::uint8_t>(std::size_t{out_w} * out_h * 4)};
  const int red = bgrx ? 2 : 0, blue = bgrx ? 0 : 2;
  if (w == out_w && h == out_h) {
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint8_t* from = pixels + std::size_t{y} * stride;
      std::uint8_t* to = &out.pixels[std::size_t{y} * w * 4];
      for (std::uint32_t x = 0; x < w; ++x, from += 4, to += 4) {
        to[red] = from[0];
        to[1] = from[1];
        to[blue] = from[2];
        to[3] = 255;
      }
    }
    return out;
  }
  const Taps across = taps(w, out_w), down = taps(h, out_h);
  const std::size_t n = std::size_t{w} * 4;
  std::vector<std::uint32_t> sums(n);
  std::vector<std::uint16_t> row(n);
  constexpr int shift = 2 * weight_bits - 4;
  constexpr std::uint32_t half = 1u << (shift - 1);
  for (std::uint32_t j = 0; j < out_h; ++j) {
    // Down first, over whole rows, kept with 8 bits more than a byte; then across.
    std::uint32_t* sum = sums.data();
    std::fill(sums.begin(), sums.end(), 0u);
    for (std::uint32_t k = 0; k < down.count[j]; ++k) {
      const std::uint32_t weight = down.weights[down.at[j] + k];
      const std::uint8_t* from = pixels + std::size_t{down.first[j] + k} * stride;
      for (std::size_t x = 0; x < n; ++x) sum[x] += weight * from[x];
    }
    std::uint16_t* r = row.data();
    for (std::size_t x = 0; x < n; ++x) r[x] = static_cast<std::uint16_t>((sum[x] + 8) >> 4);
    std::uint8_t* to = &out.pixels[std::size_t{j} * out_w * 4];
    for (std::uint32_t i = 0; i < out_w; ++i, to += 4) {
      const std::uint32_t* weight = &across.weights[across.at[i]];
      const std::uint16_t* p = r + std::size_t{across.first[i]} * 4;
      std::uint32_t s0 = 0, s1 = 0, s2 = 0;
      for (std::uint32_t k = 0; k < across.count[i]; ++k, p += 4) {
        s0 += weight[k] * p[0];
        s1 += weight[k] * p[1];
        s2 += weight[k] * p[2];
      }
      to[red] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (s0 + half) >> shift));
      to[1] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (s1 + half) >> shift));
      to[blue] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (s2 + half) >> shift));
      to[3] = 255;
    }
  }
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

namespace {
void append_to(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}
}  // namespace

Result<std::string> jpeg_of(const Picture& rgba) {
  if (rgba.width == 0 || rgba.height == 0 || rgba.pixels.size() != std::size_t{rgba.width} * rgba.height * 4)
    return fail("The picture could not be made into a JPEG: it has no pixels.");
  std::string out;
  if (!stbi_write_jpg_to_func(append_to, &out, static_cast<int>(rgba.width), static_cast<int>(rgba.height), 4,
                              rgba.pixels.data(), jpeg_quality))
    return fail("The picture could not be made into a JPEG.");
  return out;
}

Result<std::string> png_of(const Picture& rgba) {
  if (rgba.width == 0 || rgba.height == 0 || rgba.pixels.size() != std::size_t{rgba.width} * rgba.height * 4)
    return fail("The picture could not be made into a PNG: it has no pixels.");
  std::string out;
  const int w = static_cast<int>(rgba.width), h = static_cast<int>(rgba.height);
  if (!stbi_write_png_to_func(append_to, &out, w, h, 4, rgba.pixels.data(), w * 4) || out.empty())
    return fail("The picture could not be made into a PNG.");
  return out;
}

}  // namespace corvella::screen
