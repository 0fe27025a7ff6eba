// Times the Buzz bar's following of a screen-help switch: bar_follow_screen for 200 chats in Guide, each
// in turn, so that every call moves the chat to the end of the lists and the bar to it. Beside it, in the
// same run, its floor: the same number of rounds of a bare lock, the same list edit on a list of 200 pane
// ids, and the unlock. Each figure is the median of 15 timed runs of 20 passes over the 200 chats,
// reported per call. It reports; it never fails.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.h"
#include "buzz/buzzbar.h"
#include "screen/state.h"

using namespace corvella;

namespace {

constexpr int runs = 15;
constexpr int passes = 20;
constexpr int chats = 200;

int run() {
  std::vector<std::string> panes;
  for (int i = 0; i < chats; ++i) {
    panes.push_back("bench-pane-" + std::to_string(i));
    screen::set_pane_screen(panes.back(), true, screen::ScreenMode::Guide);
  }
  double full_ms = bench::median_ms(runs, [&] {
    for (int p = 0; p < passes; ++p)
      for (const auto& pane : panes) buzz::bar_follow_screen(pane);
  });

  std::mutex lock;
  std::vector<std::string> list = panes;
  double floor_ms = bench::median_ms(runs, [&] {
    for (int p = 0; p < passes; ++p)
      for (const auto& pane : panes) {
        std::lock_guard hold(lock);
        std::erase(list, pane);
        list.push_back(pane);
      }
  });

  const double calls = static_cast<double>(passes) * chats;
  double full_us = full_ms * 1000 / calls, floor_us = floor_ms * 1000 / calls;
  std::string bar;
  {
    buzz::HeldBar held;
    bar = held.record.bar_pane.value_or("none");
  }
  std::printf("buzzbar_bench: bar_follow_screen over %d chats in turn: %.3f us a call (median of %d runs of %d)\n",
              chats, full_us, runs, passes * chats);
  std::printf("buzzbar_bench: floor, a bare lock, list edit and unlock: %.3f us a round; %.1f x floor (aim within 5 x: %s)\n",
              floor_us, full_us / floor_us, full_us <= 5 * floor_us ? "met" : "missed");
  if (bar != panes.back()) std::printf("buzzbar_bench: the bar did not follow the last switch\n");
  return 0;
}

}  // namespace

int main() { return bench::reporting_faults("buzzbar_bench", run); }
