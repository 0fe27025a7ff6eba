// Times the reading of a typed or spoken screen command: instant_command over the edge list of plain
// phrases (scrolls, pages, repeats, browser actions, keys, clicks, typing, opening, too long and broken
// texts), beside its floor in the same run: each text fully matched once against one pattern (the scroll
// pattern with its groups). Each figure is the median of 15 timed runs of 2,000 passes over the list,
// reported per text. It reports; it never fails.
#include <re2/re2.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "screen/instant.h"

using namespace corvella;

namespace {

constexpr int runs = 15;
constexpr int passes_per_run = 2000;

std::vector<std::string> edge_list() {
  std::vector<std::string> texts = {
      "Hey corvella, can you scroll down please!", "scroll up 5 times", "scroll down 31", "scroll down 0",
      "scroll down a lot", "scroll down a little bit", "scroll down more", "scroll down half a page",
      "go up two pages", "move down 12 screens", "scroll down a page", "page up", "next page", "another",
      "again", "a little more", "go back", "reload this page", "find on this page", "open a new tab",
      "undo that", "undo 'x'", "next tab", "switch to the previous tab", "zoom out", "double-click",
      "right click here", "type hello world", "type hello and goodbye", "type the answer",
      "type 'hello, and goodbye'", "type", "open example.com", "open https://example.com/a?b=c",
      "open notes.txt", "OPEN example.com", "open the Downloads folder", "open my notes app", "open it",
      "open new tab", "open big red car wash place", "press the enter key", "press control + shift + t",
      "press a b c d e f", "scroll\ndown", "scroll down\n", "tell me what is on this page"};
  texts.push_back("type '" + std::string(2001, 'x') + "'");
  return texts;
}

int run() {
  const auto texts = edge_list();
  const screen::RecentScroll last{true, 3, 0, 360};
  std::size_t actions = 0;
  double full_ms = bench::median_ms(runs, [&] {
    for (int i = 0; i < passes_per_run; ++i)
      for (const auto& t : texts)
        if (screen::instant_command(t, last)) ++actions;
  });

  static const RE2 one(
      R"((?i)^scroll\s+(up|down)(?:\s+(?:by\s+)?(\d{1,3})(?:\s+(?:times|notches|steps|lines))?|\s+(a\s+(?:little\s+)?bit|a\s+little|a\s+lot|more))?$)");
  std::size_t matched = 0;
  double floor_ms = bench::median_ms(runs, [&] {
    for (int i = 0; i < passes_per_run; ++i)
      for (const auto& t : texts) {
        re2::StringPiece a, b, c;
        if (RE2::FullMatch(t, one, &a, &b, &c)) ++matched;
      }
  });

  const double n = static_cast<double>(passes_per_run) * static_cast<double>(texts.size());
  const double full_us = full_ms * 1000 / n, floor_us = floor_ms * 1000 / n;
  std::printf("instant_bench: instant_command over %zu texts of the edge list: %.3f us a text (median of %d runs "
              "of %d passes)\n",
              texts.size(), full_us, runs, passes_per_run);
  std::printf("instant_bench: floor, one full match of each text against the scroll pattern: %.3f us a text; "
              "%.1f x floor (aim within 15 x: %s; under 20 us: %s)\n",
              floor_us, full_us / floor_us, full_us <= 15 * floor_us ? "met" : "missed",
              full_us < 20 ? "met" : "missed");
  if (actions == 0 || matched == 0) std::printf("instant_bench: nothing was recognised\n");
  return 0;
}

}  // namespace

int main() { return bench::reporting_faults("instant_bench", run); }
