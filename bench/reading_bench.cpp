// Times the reading tools over a large tree that nobody here wrote: the installed Boost headers (about
// 15,000 files). search_files, which stops at 100 hits, is set beside ripgrep stopped after the same
// number of hits, and list_files is timed on the same tree. The cache is warmed by one untimed run of
// each first. It reports; it never fails because a machine is slow or a tool is missing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "hub/tool_state.h"
#include "tools/reading.h"
#include "util/json.h"

using namespace corvella;
namespace fs = std::filesystem;

namespace {

constexpr int runs = 10;
constexpr const char* word = "allocator";

template <class F>
double median_ms(F&& f) {
  f();  // untimed: warms the page cache and the directory entries
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return (t[runs / 2 - 1] + t[runs / 2]) / 2;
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
  fs::path data = fs::temp_directory_path() / ("corvella-reading-bench-" + std::to_string(::getpid()));
  fs::create_directories(data);
  auto made = hub::make_tool_state(data, nullptr);
  if (!made) {
    std::printf("reading_bench: no tool state; nothing measured\n");
    fs::remove_all(data, ec);
    return 0;
  }
  hub::ToolState& tools = **made;
  hub::RunningTurn turn;  // an empty news callback: the tools report to nobody
  turn.folder = boost;

  json::value search_args = json::object{{"path", "."}, {"text", word}};
  json::value list_args = json::object{{"path", "."}};

  std::size_t hits = 0, listed = 0;
  double ours = median_ms([&] {
    auto r = tools::search_files(search_args, boost, turn, tools);
    hits = r.is_error ? 0 : line_count(r.text);
  });
  double list = median_ms([&] {
    auto r = tools::list_files(list_args, boost, turn, tools);
    listed = r.is_error ? 0 : line_count(r.text);
  });

  // ripgrep with the same hit limit overall. Its -m / --max-count counts per file, so it would not stop
  // after 100 hits in all; instead its output goes into `head -n 100`, and rg ends on SIGPIPE at its next
  // write once head has its 100 lines and exits. --no-config keeps a user's ripgrep settings out.
  bool have_rg = std::system("command -v rg >/dev/null 2>&1") == 0;
  std::string rg_line;
  if (have_rg) {
    std::string rg = "cd '" + boost.string() + "' && rg --no-config -i -F " + word + " . | head -n 100 >/dev/null";
    double theirs = median_ms([&] {
      if (std::system(rg.c_str()) == -1) std::abort();
    });
    char buf[128];
    std::snprintf(buf, sizeof buf, ", rg %.0f ms (%.1fx)", theirs, ours / theirs);
    rg_line = buf;
  } else {
    rg_line = " (rg is not installed: ours only)";
  }
  std::printf("reading_bench: search_files '%s' median %.0f ms (%zu lines, the last a note)%s\n", word, ours, hits,
              rg_line.c_str());
  std::printf("reading_bench: list_files median %.0f ms (%zu lines, the last a note)\n", list, listed);
  fs::remove_all(data, ec);
}
