// Times hive_map's work over 400 chat folders that each hold all four rules files and 600 Claude memory
// notes in 20 project folders, answer text included, beside the floor in the same run: a plain walk that
// stats the same 1,600 rules files, lists the same memory folders and reads the same notes whole.
// Medians of 15 runs. It reports; it never fails.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hive/map.h"
#include "hive/memory.h"

using namespace corvella;
namespace fs = std::filesystem;

namespace {

constexpr int runs = 15;

template <class F>
double median_ms(F&& f) {
  f();
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[runs / 2];
}

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::size_t read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str().size();
}

}  // namespace

int main() {
  fs::path root = fs::temp_directory_path() / ("corvella-hive-bench-" + std::to_string(::getpid()));
  fs::path home = root / "home", data = root / "data";
  fs::create_directories(data);
  put(data / "rules.md", "- be brief\n");
  const char* rules[] = {".corvella/rules.md", "CLAUDE.md", "AGENTS.md", "GEMINI.md"};
  std::vector<std::string> folders;
  for (int i = 0; i < 400; ++i) {
    fs::path folder = root / "work" / ("project-" + std::to_string(i));
    for (const char* r : rules) put(folder / r, "# Rules\n\n- run the tests\n");
    folders.push_back(folder.native());
  }
  std::vector<fs::path> memory_folders;
  std::string body(1500, 'x');
  for (int p = 0; p < 20; ++p) {
    fs::path memory = home / ".claude" / "projects" / hive::folder_name_key(folders[p]) / "memory";
    memory_folders.push_back(memory);
    for (int n = 0; n < 30; ++n) {
      std::string next = "note-" + std::to_string((n + 1) % 30);
      put(memory / ("note-" + std::to_string(n) + ".md"),
          "---\nname: Note " + std::to_string(n) + "\n---\nSee [[" + next + "]] and [the guide](../guide/" +
              next + ".md).\n" + body + "\n");
    }
  }

  std::size_t sink = 0;
  double map =
      median_ms([&] { sink += json::serialize(hive::build_hive_map(home, data, folders, nullptr)).size(); });
  double floor = median_ms([&] {
    struct stat st {};
    for (const auto& f : folders)
      for (const char* r : rules) sink += ::lstat((fs::path(f) / r).c_str(), &st) == 0 ? 1 : 0;
    for (const auto& m : memory_folders)
      for (const auto& e : fs::directory_iterator(m)) sink += read_whole(e.path());
  });
  std::printf("hive_map, 400 folders x 4 rules files + 600 memory notes: %.2f ms per call\n", map);
  std::printf("floor, lstat of the same 1600 files + reading the same 600 notes: %.2f ms\n", floor);
  std::printf("ratio: %.2f (%zu)\n", map / floor, sink);
  fs::remove_all(root);
  return 0;
}
