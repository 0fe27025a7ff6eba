// Child program for the window's ground test: watches an area of the X screen in $DISPLAY and prints a
// line each time what fills it changes: "white" or "black" when nine pixels in ten are the pages' light
// or dark background (#FFFFFF, #1C1C1B), else "bright" or "dim" by the area's mean brightness.
// Usage: screen_grounds X Y WIDTH HEIGHT MS; it ends after MS milliseconds.
#include <gdk/gdk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "helper_support.h"

namespace {

std::string ground(GdkPixbuf* pb) {
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  const int n = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* px = gdk_pixbuf_get_pixels(pb);
  long white = 0, black = 0, sum = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const guchar* p = px + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(x) * n;
      if (p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF) ++white;
      else if (p[0] == 0x1C && p[1] == 0x1C && p[2] == 0x1B) ++black;
      sum += (p[0] + p[1] + p[2]) / 3;
    }
  const long area = static_cast<long>(w) * h, most = area * 9 / 10;
  if (white >= most) return "white";
  if (black >= most) return "black";
  return sum / area > 160 ? "bright" : "dim";
}

}  // namespace

int main(int argc, char** argv) {
  (void)corvella::test::dies_with_its_parent;
  if (argc != 6 || !gdk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "usage: screen_grounds X Y WIDTH HEIGHT MS, with DISPLAY set\n");
    return 2;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]), w = std::atoi(argv[3]), h = std::atoi(argv[4]);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(argv[5]));
  GdkWindow* root = gdk_get_default_root_window();
  std::string last;
  while (std::chrono::steady_clock::now() < end) {
    if (GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, x, y, w, h)) {
      std::string now = ground(pb);
      g_object_unref(pb);
      if (now != last) {
        std::printf("%s\n", now.c_str());
        std::fflush(stdout);
        last = now;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}
