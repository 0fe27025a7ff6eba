// Times hive_map's work over 400 chat folders that each hold all four rules files and 600 Claude memory
// notes in 20 project folders, answer text included, beside the floor in the same run: a plain walk that
// stats the same 1,600 rules files, lists the same memory folders and reads the same notes whole.
// Medians of 15 runs. It reports; it never fails.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "hive/map.h"
#include "hive/memory.h"

using namespace corvella;
namespace fs = std::filesystem;

namespace {

constexpr int runs = 15;

}  // namespace

int main() {
  test::TempDir tmp;
  const fs::path& root = tmp.path;
  fs::path home = root / "home", data = root / "data";
  fs::create_directories(data);
  bench::put(data / "rules.md", "- be brief\n");
  const char* rules[] = {".corvella/rules.md", "CLAUDE.md", "AGENTS.md", "GEMINI.md"};
  std::vector<std::string> folders;
  for (int i = 0; i < 400; ++i) {
    fs::path folder = root / "work" / ("project-" + std::to_string(i));
    for (const char* r : rules) bench::put(folder / r, "# Rules\n\n- run the tests\n");
    folders.push_back(folder.native());
  }
  std::vector<fs::path> memory_folders;
  std::string body(1500, 'x');
  // NOLINTBEGIN(performance-inefficient-string-concatenation): a fixture, made once before any clock runs
  for (int p = 0; p < 20; ++p) {
    fs::path memory = home / ".claude" / "projects" / hive::folder_name_key(folders[p]) / "memory";
    memory_folders.push_back(memory);
    for (int n = 0; n < 30; ++n) {
      std::string next = "note-" + std::to_string((n + 1) % 30);
      bench::put(memory / ("note-" + std::to_string(n) + ".md"),
          "---\nname: Note " + std::to_string(n) + "\n---\nSee [[" + next + "]] and [the guide](../guide/" +
              next + ".md).\n" + body + "\n");
    }
  }
  // NOLINTEND(performance-inefficient-string-concatenation)

  std::size_t sink = 0;
  double map = bench::median_ms(
      runs, [&] { sink += json::serialize(hive::build_hive_map(home, data, folders, nullptr)).size(); });
  double floor = bench::median_ms(runs, [&] {
    struct stat st {};
    for (const auto& f : folders)
      for (const char* r : rules) sink += ::lstat((fs::path(f) / r).c_str(), &st) == 0 ? 1 : 0;
    for (const auto& m : memory_folders)
      for (const auto& e : fs::directory_iterator(m)) sink += bench::read_whole(e.path());
  });
  std::printf("hive_map, 400 folders x 4 rules files + 600 memory notes: %.2f ms per call\n", map);
  std::printf("floor, lstat of the same 1600 files + reading the same 600 notes: %.2f ms\n", floor);
  std::printf("ratio: %.2f (%zu)\n", map / floor, sink);
  return 0;
}
