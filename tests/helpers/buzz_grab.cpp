// Child program for the Buzz windows' page test: takes the screen picture that screen help takes of
// the monitor under the pointer in $DISPLAY, keeping the X windows given by id (hex or decimal) out of
// it as the program keeps its Buzz windows out, and writes it to OUT as "WIDTH HEIGHT\n" and RGBA rows.
// Usage: buzz_grab OUT [ID...]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "helper_support.h"
#include "screen/capture.h"

int main(int argc, char** argv) {
  (void)corvella::test::dies_with_its_parent;
  if (argc < 2) {
    std::fprintf(stderr, "usage: buzz_grab OUT [ID...]\n");
    return 2;
  }
  std::vector<unsigned long> ids;
  for (int i = 2; i < argc; ++i) ids.push_back(std::strtoul(argv[i], nullptr, 0));
  corvella::screen::hide_from_pictures({[ids] { return ids; }, nullptr});
  auto shot = corvella::screen::capture_monitor();
  if (!shot) {
    std::fprintf(stderr, "%s\n", shot.error().c_str());
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary);
  out << shot->picture.width << " " << shot->picture.height << "\n";
  out.write(reinterpret_cast<const char*>(shot->picture.pixels.data()), static_cast<std::streamsize>(shot->picture.pixels.size()));
  return out ? 0 : 1;
}
