// changed_notes_prompt for a pane of a list of 200 projects with 1000-word notes each, beside a bare read
// and parse of the same projects.json in the same run, which is the floor: every turn reads that file.
// The pane's agent was told the current paragraph, so a call finds nothing changed, as almost every turn
// does. Calls alternate in rounds; the medians are reported. It reports; it never fails.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "projects/projects.h"
#include "util/folder.h"
#include "util/json.h"
#include "util/safe.h"

using namespace corvella;
namespace fs = std::filesystem;

namespace {

constexpr int rounds = 30;
constexpr int calls_per_round = 10;
constexpr int project_count = 200;
constexpr int note_words = 1000;

template <class F>
double time_ms(F&& f) {
  auto start = bench::Clock::now();
  for (int i = 0; i < calls_per_round; ++i) f();
  return bench::ms_since(start) / calls_per_round;
}

}  // namespace

int main() {
  test::TempDir tmp;
  const fs::path& data = tmp.path;
  ::setenv("CORVELLA_HOME", data.c_str(), 1);

  json::array list;
  std::string notes;
  for (int w = 0; w < note_words; ++w) notes += (w % 12 == 11) ? "word\n" : "word ";
  for (int i = 0; i < project_count; ++i)
    list.push_back(json::object{{"id", "project-" + std::to_string(i)}, {"name", "Project " + std::to_string(i)},
                                {"notes", notes}, {"folder", nullptr}, {"model", nullptr}, {"pinned", i % 7 == 0},
                                {"at", 1'700'000'000'000LL + i}});
  {
    std::lock_guard hold(projects::projects_lock());
    if (auto saved = projects::save_projects(list); !saved) {
      std::fprintf(stderr, "could not write the list: %s\n", saved.error().c_str());
      return 0;
    }
  }
  const fs::path file = data / "projects.json";
  const std::string pane = "bench-pane";
  projects::set_pane_project(pane, "project-" + std::to_string(project_count - 1));
  projects::remember_notes_sent(pane, projects::project_notes_prompt(pane));

  std::size_t sink = 0;
  std::vector<double> floor, changed;
  for (int r = 0; r < rounds; ++r) {
    floor.push_back(time_ms([&] {
      auto bytes = tools::read_plain_file(file, 256'000'000);
      if (bytes) sink += parse_json(*bytes).has_value();
    }));
    changed.push_back(time_ms([&] { sink += projects::changed_notes_prompt(pane, "hello").size(); }));
  }
  double f = bench::median(floor, bench::Middle::mean), c = bench::median(changed, bench::Middle::mean);
  std::printf("projects.json: %ju bytes, %d projects of %d words (%zu)\n", static_cast<std::uintmax_t>(fs::file_size(file)),
              project_count, note_words, sink % 2);
  std::printf("floor: read and parse             %8.3f ms\n", f);
  std::printf("changed_notes_prompt, no change   %8.3f ms  (%.2fx the floor)\n", c, f > 0 ? c / f : 0.0);
  return 0;
}
