// Times what every road to the screen does with a model's block of command lines before anything acts:
// a 12-line block (list marks, quotes, a call form, a fence, keys and texts) read by parse_screen_lines
// and each step judged by gate_step, beside its floor in the same run: the same block cut at its line
// feeds and each line matched once by the bare verb-and-arguments pattern. Each figure is the median of
// 15 timed runs of 2,000 blocks, reported per block. It reports; it never fails.
#include <re2/re2.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "bench_support.h"
#include "screen/gate.h"
#include "screen/language.h"

using namespace corvella;

namespace {

constexpr int runs = 15;
constexpr int blocks_per_run = 2000;

constexpr std::string_view block =
    "```text\n"
    "1. click 412 220 \"Save\"\n"
    "- double 90 40 \u201cReport.docx\u201d\n"
    "move 640 360\n"
    "click(100, 200, \"Send\");\n"
    "type \"Dear Sam, the figures are attached.\"\n"
    "press ctrl+shift+s\n"
    "scroll 640 400 0 -360\n"
    "wait 500 ms\n"
    "open \"https://example.com/reports\"\n"
    "drag 10 10 300 300\n"
    "say \"Saving the report\"\n"
    "```\n";

int run() {
  const screen::PictureSize picture{1280, 720};
  const screen::GateContext context{"save the report and send it to Sam", true};
  std::size_t steps = 0;
  double full_ms = bench::median_ms(runs, [&] {
    for (int i = 0; i < blocks_per_run; ++i)
      for (const auto& line : screen::parse_screen_lines(block, picture))
        if (line.step) steps += static_cast<std::size_t>(screen::gate_step(*line.step, context).kind);
  });

  static const RE2 word_form("^([A-Za-z_]+)\\b(.*)$");
  std::size_t matched = 0;
  double floor_ms = bench::median_ms(runs, [&] {
    for (int i = 0; i < blocks_per_run; ++i) {
      std::string_view rest = block;
      while (!rest.empty()) {
        std::size_t feed = rest.find('\n');
        std::string_view line = rest.substr(0, feed);
        rest.remove_prefix(feed == std::string_view::npos ? rest.size() : feed + 1);
        re2::StringPiece verb, args;
        if (RE2::FullMatch(line, word_form, &verb, &args)) ++matched;
      }
    }
  });

  double full_us = full_ms * 1000 / blocks_per_run, floor_us = floor_ms * 1000 / blocks_per_run;
  auto lines = screen::parse_screen_lines(block, picture);
  std::printf(
      "screen_lines_bench: parse_screen_lines and gate_step over %zu command lines: %.2f us a block "
      "(median of %d runs of %d)\n",
      lines.size(), full_us, runs, blocks_per_run);
  std::printf(
      "screen_lines_bench: floor, the lines cut and matched once by the word pattern: %.3f us a block; "
      "%.1f x floor (aim within 20 x: %s; under 50 us: %s)\n",
      floor_us, full_us / floor_us, full_us <= 20 * floor_us ? "met" : "missed",
      full_us < 50 ? "met" : "missed");
  if (steps == 0 || matched == 0) std::printf("screen_lines_bench: nothing was judged\n");
  return 0;
}

}  // namespace

int main() { return bench::reporting_faults("screen_lines_bench", run); }
