// One poll of the input watcher (the pressed keys, the pointer with its buttons, and the judgement of
// them) on a private Xvfb, beside the two bare requests (XQueryKeymap and XQueryPointer) on a
// connection of their own in the same run; then the processor time the watcher takes while a pass runs.
// It reports; it never fails because a machine is slow.
#include <time.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "bench_support.h"
#include "private_x.h"
#include "screen/mod.h"
#include "test_support.h"
#include "util/process.h"

#include <X11/Xlib.h>

using namespace corvella;

namespace {

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

int main() {
  return bench::reporting_faults("screen_input", [] {
    auto xvfb = find_program("Xvfb");
    if (!xvfb) {
      std::printf("screen_input: Xvfb is not installed, nothing measured\n");
      return 0;
    }
    bench::PrivateX x(*xvfb);
    if (!x.started()) {
      std::printf("screen_input: Xvfb did not start\n");
      return 1;
    }
    auto reader = screen::open_input_reader();
    if (!reader) {
      std::printf("screen_input: %s\n", reader.error().c_str());
      return 1;
    }
    Display* bare = XOpenDisplay(nullptr);
    constexpr int rounds = 7, polls = 400;
    std::vector<double> ours, floor;
    screen::RunState run(0);
    const std::vector<std::string> held{"shift"};
    screen::InputWatch watch(run, screen::input_snapshot(**reader, held));
    for (int r = 0; r < rounds; ++r) {
      auto start = bench::Clock::now();
      for (int i = 0; i < polls; ++i) watch.poll(screen::input_snapshot(**reader, held), bench::Clock::now());
      ours.push_back(bench::ms_since(start) * 1000 / polls);
      start = bench::Clock::now();
      for (int i = 0; i < polls; ++i) {
        char keys[32];
        XQueryKeymap(bare, keys);
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(bare, DefaultRootWindow(bare), &root, &child, &rx, &ry, &wx, &wy, &mask);
      }
      floor.push_back(bench::ms_since(start) * 1000 / polls);
    }
    XCloseDisplay(bare);
    double poll = bench::median(ours), bare_requests = bench::median(floor);
    std::printf("one watcher poll: %.1f us (median of %d rounds of %d)\n", poll, rounds, polls);
    std::printf("XQueryKeymap + XQueryPointer: %.1f us\n", bare_requests);
    std::printf("aim: within 1.5 x the bare requests = %.1f us: %s\n", 1.5 * bare_requests,
                poll <= 1.5 * bare_requests ? "met" : "missed");

    // The program's processor time over 3 seconds of a pass with the watcher, less that of 3 seconds
    // without it (the test helpers' own threads).
    auto cpu_share = [](auto&& during) {
      double cpu_before = process_cpu_ms();
      auto start = bench::Clock::now();
      during();
      return 100 * (process_cpu_ms() - cpu_before) / bench::ms_since(start);
    };
    double idle = cpu_share([] { std::this_thread::sleep_for(std::chrono::seconds(3)); });
    auto state = std::make_shared<screen::RunState>(0);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto watched = screen::open_input_reader();
    if (!watched) return 1;
    double with = cpu_share([&] {
      std::thread watcher(screen::watch_input, state, stop, std::move(*watched), std::nullopt);
      std::this_thread::sleep_for(std::chrono::seconds(3));
      stop->store(true);
      watcher.join();
    });
    double share = with - idle;
    std::printf("program while a pass runs: %.3f %% of one core, %.3f %% without the watcher\n", with, idle);
    std::printf("the watcher: %.3f %% of one core (aim: under 1 %%): %s\n", share, share < 1 ? "met" : "missed");
    return 0;
  });
}
