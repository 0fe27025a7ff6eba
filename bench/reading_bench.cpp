// Times the reading tools over a large tree that nobody here wrote: the installed Boost headers (about
// 15,000 files). search_files is timed twice beside ripgrep on the same tree: for a word that stops it
// at 100 hits, against ripgrep stopped after the same number of hits, and for a word found nowhere,
// which walks and reads the whole tree, against ripgrep reading it all too. list_files is timed on the
// same tree. The cache is warmed by one untimed run of each first. It reports; it never fails because
// a machine is slow or a tool is missing.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tools/reading.h"
#include "tools/tool_state.h"
#include "util/json.h"

using namespace corvella;
namespace fs = std::filesystem;

namespace {

constexpr int runs = 10;
constexpr const char* word = "allocator";
constexpr const char* missing_word = "corvellaqzx";  // in no file: the whole walk is searched

template <class F>
double median_ms(F&& f) {
  return bench::median_ms(runs, f, bench::Warm::once, bench::Middle::mean);
}

std::size_t line_count(const std::string& text) {
  return text.empty() ? 0 : static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

}  // namespace

int main() {
  std::error_code ec;
  fs::path boost = fs::canonical("/usr/include/boost", ec);
  if (ec) {
    std::printf("reading_bench: /usr/include/boost is not installed; nothing measured\n");
    return 0;
  }
  test::TempDir tmp;
  const fs::path& data = tmp.path;
  auto made = hub::make_tool_state(data, nullptr);
  if (!made) {
    std::printf("reading_bench: no tool state; nothing measured\n");
    return 0;
  }
  hub::ToolState& tools = **made;
  hub::RunningTurn turn;  // an empty news callback: the tools report to nobody
  turn.folder = boost;

  json::value search_args = json::object{{"path", "."}, {"text", word}};
  json::value list_args = json::object{{"path", "."}};

  json::value missing_args = json::object{{"path", "."}, {"text", missing_word}};

  std::size_t hits = 0, listed = 0;
  std::string missing_answer;
  double ours = median_ms([&] {
    auto r = tools::search_files(search_args, boost, turn, tools);
    hits = r.is_error ? 0 : line_count(r.text);
  });
  double ours_missing = median_ms([&] {
    auto r = tools::search_files(missing_args, boost, turn, tools);
    missing_answer = r.text;
  });
  double list = median_ms([&] {
    auto r = tools::list_files(list_args, boost, turn, tools);
    listed = r.is_error ? 0 : line_count(r.text);
  });

  // ripgrep with the same hit limit overall. Its -m / --max-count counts per file, so it would not stop
  // after 100 hits in all; instead its output goes into `head -n 100`, and rg ends on SIGPIPE at its next
  // write once head has its 100 lines and exits. --no-config keeps a user's ripgrep settings out.
  bool have_rg = std::system("command -v rg >/dev/null 2>&1") == 0;
  auto rg_figure = [&](const std::string& command, double ours_ms) {
    if (!have_rg) return std::string(" (rg is not installed: ours only)");
    std::string line = "cd '" + boost.string() + "' && " + command;
    double theirs = median_ms([&] {
      if (std::system(line.c_str()) == -1) std::abort();
    });
    char buf[128];
    std::snprintf(buf, sizeof buf, ", rg %.0f ms (%.1fx)", theirs, ours_ms / theirs);
    return std::string(buf);
  };
  // Its -m / --max-count counts per file, so it would not stop after 100 hits in all; instead its output
  // goes into `head -n 100`, and rg ends on SIGPIPE at its next write once head has its 100 lines and
  // exits. --no-config keeps a user's ripgrep settings out.
  std::string rg_hits =
      rg_figure(std::string("rg --no-config -i -F ") + word + " . | head -n 100 >/dev/null", ours);
  // Found nowhere: rg reads every file as we do (its exit status 1 says only that nothing matched).
  std::string rg_missing =
      rg_figure(std::string("rg --no-config -i -F ") + missing_word + " . >/dev/null", ours_missing);
  std::string rg_missing_one =
      rg_figure(std::string("rg --no-config -j1 -i -F ") + missing_word + " . >/dev/null", ours_missing);

  std::printf("reading_bench: search_files '%s' median %.0f ms (%zu lines, the last a note)%s\n", word, ours,
              hits, rg_hits.c_str());
  std::printf("reading_bench: search_files '%s' median %.0f ms (%s)%s; on one thread%s\n", missing_word,
              ours_missing, missing_answer.c_str(), rg_missing.c_str(), rg_missing_one.c_str());
  std::printf("reading_bench: list_files median %.0f ms (%zu lines, the last a note)\n", list, listed);
}
