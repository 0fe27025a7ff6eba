// Child program for the talk-back sound test: makes the lines one after another with the system voice,
// in a fresh process as the speaker thread makes them, and writes each as the speakers get it (48 kHz,
// 16-bit little-endian mono) to OUT.1, OUT.2, ...
// Usage: voice_lines OUT LINE...
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "helper_support.h"
#include "platform/speakers.h"
#include "platform/system_voice.h"

int main(int argc, char** argv) {
  (void)corvella::test::dies_with_its_parent;
  if (argc < 3) {
    std::fprintf(stderr, "usage: voice_lines OUT LINE...\n");
    return 2;
  }
  auto voice = corvella::platform::start_windows_voice();
  if (!voice) {
    std::fprintf(stderr, "%s\n", voice.error().c_str());
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    auto sound = corvella::platform::windows_sound(*voice, argv[i]);
    if (!sound) {
      std::fprintf(stderr, "%s\n", sound.error().c_str());
      return 1;
    }
    std::vector<std::int16_t> out;
    for (auto v : corvella::platform::resample_linear(sound->samples, sound->rate, 48000)) {
      const double x = static_cast<double>(static_cast<float>(v) / 32768.0f);
      out.push_back(static_cast<std::int16_t>(std::clamp(x * 32767.0, -32768.0, 32767.0)));
    }
    std::ofstream file(std::string(argv[1]) + "." + std::to_string(i - 1), std::ios::binary);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size() * 2));
  }
  return 0;
}
