// Times the microphone's capture callback on 10 ms buffers at 48 kHz stereo (signed 16-bit, the usual
// PulseAudio source, and 32-bit float), each to one chunk on the mic channel, beside the floor: a plain
// copy of the same buffer into a fresh list, in the same run. The chunks are taken off the channel
// between the timed runs, as the listening loop takes them. It also counts the allocations a callback
// makes, by this program's own global operator new. The median of 15 runs of 2,000 buffers each. It
// reports; it never fails because a machine is slow.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "bench_support.h"
#include "voice/microphone.h"

namespace {

std::atomic<std::uint64_t> allocations{0};

void* counted(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using namespace corvella;
using namespace corvella::voice;

namespace {

constexpr int runs = 15;
constexpr int buffers = 2000;
constexpr std::size_t frames = 480;  // 10 ms at 48 kHz

struct Figures {
  double ns = 0;             // per buffer, the median run
  double allocations = 0;    // per buffer, in the timed runs
};

template <class F>
Figures time_buffers(F&& one, MicReceiver* drain) {
  auto take = [&] {
    if (drain)
      while (std::holds_alternative<Chunk>(drain->receive_for(std::chrono::milliseconds(0)))) {
      }
  };
  for (int i = 0; i < buffers; ++i) one();  // warm: the channel's nodes, the allocator
  take();
  std::vector<double> ns;
  std::uint64_t counted_total = 0;
  for (int r = 0; r < runs; ++r) {
    const auto before = allocations.load();
    const auto start = bench::Clock::now();
    for (int i = 0; i < buffers; ++i) one();
    ns.push_back(bench::ms_since(start) * 1e6 / buffers);
    counted_total += allocations.load() - before;
    take();
  }
  return {bench::median(ns), static_cast<double>(counted_total) / (runs * buffers)};
}

}  // namespace

int main() {
  return bench::reporting_faults("microphone_bench", [&] {
    std::vector<std::int16_t> i16(2 * frames);
    std::vector<float> f32(2 * frames);
    for (std::size_t k = 0; k < frames; ++k) {
      i16[2 * k] = static_cast<std::int16_t>((k * 97) % 20000 - 10000);
      i16[2 * k + 1] = static_cast<std::int16_t>(i16[2 * k] / 3);
      f32[2 * k] = static_cast<float>(i16[2 * k]) / 32768.0f;
      f32[2 * k + 1] = static_cast<float>(i16[2 * k + 1]) / 32768.0f;
    }
    std::uint64_t kept = 0;  // so that the copies are not optimised away
    auto copy = [&] {
      std::vector<std::int16_t> c(i16.begin(), i16.end());
      kept += static_cast<std::uint16_t>(c[c.size() / 2]);
    };
    auto [tx, rx] = mic_channel();
    CaptureState state(std::move(tx), 2, 48000);
    auto [tx2, rx2] = mic_channel();
    CaptureState state2(std::move(tx2), 2, 48000);

    // Taken in turns, so that a busy moment of the machine falls on both alike.
    Figures floor = time_buffers(copy, nullptr);
    Figures ours = time_buffers([&] { mic_callback(state, std::span<const std::int16_t>(i16)); }, &rx);
    Figures floats = time_buffers([&] { mic_callback(state2, std::span<const float>(f32)); }, &rx2);
    Figures floor2 = time_buffers(copy, nullptr);
    const double floor_ns = std::min(floor.ns, floor2.ns);
    std::printf(
        "microphone_bench: capture callback on a 10 ms buffer at 48 kHz stereo: signed 16-bit %.0f ns "
        "(%.2f allocations), 32-bit float %.0f ns (%.2f allocations); plain copy of the buffer %.0f ns "
        "(%.2f allocations); ratio %.1f× and %.1f× (median of %d runs of %d buffers)\n",
        ours.ns, ours.allocations, floats.ns, floats.allocations, floor_ns, floor.allocations,
        ours.ns / floor_ns, floats.ns / floor_ns, runs, buffers);
    return kept == 1 ? 1 : 0;
  });
}
