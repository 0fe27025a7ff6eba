// The cost of the Work panel's rows on the Claude Code stream reader: 100,000 stream-json lines, made by
// repeating the lines of a recorded Claude Code run (three tool calls and their results against the
// loopback fake), each parsed and handed to message_tool_uses, beside the floor of parsing the same lines
// with Boost.JSON alone, in the same run. Timed twice: the run's lines as they came (mostly stream
// events, as the reader sees them) and only its assistant and user lines, where every line holds a
// call or a result. The two alternate, 11 runs each, and the medians are compared. It reports; it never fails
// a run.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tools/work.h"
#include "util/json.h"

using namespace corvella;

namespace {

constexpr std::size_t line_total = 100'000;
constexpr int runs = 11;

std::vector<std::string> repeated(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  out.reserve(line_total);
  for (std::size_t i = 0; out.size() < line_total; ++i) out.push_back(lines[i % lines.size()]);
  return out;
}

// Read after the runs, so that the compiler cannot drop the work it measures.
volatile std::size_t seen = 0;

void measure(const char* what, const std::vector<std::string>& lines) {
  auto parse_alone = [&] {
    std::size_t keys = 0;
    for (const auto& line : lines) {
      auto v = parse_json(line);
      if (v && v->is_object()) keys += v->get_object().size();
    }
    seen = seen + keys;
  };
  std::size_t items = 0;
  auto with_rows = [&] {
    items = 0;
    for (const auto& line : lines) {
      auto v = parse_json(line);
      if (v) items += team::message_tool_uses(*v).size();
    }
  };
  // Untimed first runs warm the allocator and the caches; then the two alternate, so that a machine
  // busy with other work slows both alike.
  parse_alone();
  with_rows();
  std::vector<double> floor_ms, rows_ms;
  for (int i = 0; i < runs; ++i) {
    auto a = bench::Clock::now();
    parse_alone();
    floor_ms.push_back(bench::ms_since(a));
    a = bench::Clock::now();
    with_rows();
    rows_ms.push_back(bench::ms_since(a));
  }
  double floor = bench::median(floor_ms), rows = bench::median(rows_ms);
  std::printf(
      "work_bench: %s: %zu lines, %zu rows: parse + message_tool_uses %.1f ms, parse alone (floor) %.1f ms, "
      "%.2fx the floor, %.0f ns a line over it\n",
      what, lines.size(), items, rows, floor, rows / floor,
      (rows - floor) * 1e6 / static_cast<double>(lines.size()));
}

}  // namespace

int main() {
  std::filesystem::path fixture =
      std::filesystem::path(CORVELLA_SOURCE_DIR) / "tests/unit/fixtures/claude_tool_run.jsonl";
  std::ifstream in(fixture);
  std::vector<std::string> recorded, calls;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    recorded.push_back(line);
    if (line.starts_with(R"({"type":"assistant")") || line.starts_with(R"({"type":"user")"))
      calls.push_back(line);
  }
  if (recorded.empty() || calls.empty()) {
    std::printf("work_bench: %s is missing; nothing measured\n", fixture.c_str());
    return 0;
  }
  measure("the recorded run", repeated(recorded));
  measure("its assistant and user lines", repeated(calls));
  return 0;
}
