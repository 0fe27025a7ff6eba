// picture_result keeping a 4 MB picture that an agent reported by its file, beside `cp` of the same file
// into the same folder in the same run, which is the floor (cp is one process start and one copy; the
// filter reads the file, finds its type and writes the copy safely). Medians of alternating rounds. It
// reports; it never fails because a machine is slow.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "engines/picture_turn.h"

using namespace corvella;
namespace fs = std::filesystem;

namespace {

constexpr int rounds = 30;

template <class F>
double timed(F&& f) {
  auto start = bench::Clock::now();
  f();
  return bench::ms_since(start);
}

}  // namespace

int main() {
  test::TempDir tmp;
  const fs::path& root = tmp.path;
  fs::create_directories(root / "agent");
  fs::create_directories(root / "pictures");
  // A PNG signature, then 4 MB of noise, then the end chunk: what the filter reads as a picture.
  std::string bytes = "\x89PNG\r\n\x1A\n";
  std::mt19937 random(7);
  while (bytes.size() < 4'000'000) bytes.push_back(static_cast<char>(random()));
  bytes += std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
  fs::path file = root / "agent" / "made.png";
  std::ofstream(file, std::ios::binary) << bytes;

  auto tools = std::make_shared<hub::ToolState>();
  tools->pictures_folder = root / "pictures";
  int kept = 0;
  auto filter = engines::picture_result(tools, {root / "agent"}, [&](const json::value& v) {
    if (v.is_object() && v.get_object().contains("made")) ++kept;
  });
  json::value item = json::object{{"new_picture", json::object{{"file", file.string()}, {"name", "Bench"}}}};
  std::string cp = "cp '" + file.string() + "' '" + (root / "pictures" / "copy.png").string() + "'";

  std::vector<double> ours, floor;
  for (int i = 0; i < rounds; ++i) {
    ours.push_back(timed([&] { filter(item); }));
    floor.push_back(timed([&] { (void)std::system(cp.c_str()); }));
  }
  double a = bench::median(ours), b = bench::median(floor);
  std::printf("picture_result of a 4 MB picture file: median %.2f ms over %d runs (%d kept)\n", a, rounds, kept);
  std::printf("cp of the same file into the same folder: median %.2f ms\n", b);
  std::printf("ratio %.2f (aim: within 2x)\n", a / b);
  return 0;
}
