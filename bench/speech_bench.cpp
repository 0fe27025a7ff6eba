// Times a spoken line from `voice_say` to its first sound at the speakers: the first non-silent sample
// that the monitor of a private PulseAudio null sink gives back. Each run starts with the speakers
// closed, as a line after a pause does. Beside it, in the same run and into the same sink, the floor:
// `espeak-ng -s 192 --stdout LINE | pacat` of the same line (its WAV header cut off, its format named).
// The median of 7 runs of each, taken in turns. It reports; it never fails.
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "bench_support.h"
#include "pulse_server.h"
#include "voice/speech.h"

using namespace corvella;
using namespace std::chrono_literals;
using bench::Clock;

namespace {

constexpr int runs = 7;
const std::string line = "Speech from the queue reaches the speakers.";

// From `start`, the milliseconds until a sample after frame `from` is not silent; -1 after 10 s.
double until_sound(test::PulseServer& pulse, std::uintmax_t from, Clock::time_point start) {
  while (bench::ms_since(start) < 10000) {
    bool same = false;
    for (auto v : pulse.left_channel(from, same))
      if (v != 0) return bench::ms_since(start);
    std::this_thread::sleep_for(1ms);
  }
  return -1;
}

}  // namespace

int main() {
  return bench::reporting_faults("speech_bench", [&] {
    test::PulseServer pulse;
    const std::string espeak = bench::system_program("espeak-ng"), pacat = bench::system_program("pacat"),
                      tail = bench::system_program("tail");
    if (!pulse.missing().empty() || espeak.empty() || pacat.empty() || tail.empty() || !pulse.up ||
        !pulse.record()) {
      std::printf("speech_bench: PulseAudio or espeak-ng is not installed, or the server did not start\n");
      return 0;
    }
    std::vector<double> ours, floor;
    for (int i = 0; i < runs + 1; ++i) {
      // What voice_say does, on a speech output of its own, so that its speakers are closed.
      auto speaker = std::make_shared<voice::SpeechState>();
      auto from = pulse.recorded_frames();
      auto start = Clock::now();
      voice::queue_speech(speaker, line, 0);
      double t = until_sound(pulse, from, start);
      while (voice::speech_playing(*speaker)) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(400ms);  // the sink falls silent between runs

      from = pulse.recorded_frames();
      start = Clock::now();
      const std::string pipe = "'" + espeak + "' -s 192 --stdout '" + line + "' | '" + tail + "' -c +45 | '" +
                               pacat + "' --raw --format=s16le --rate=22050 --channels=1 --latency-msec=35";
      std::thread play([&] { bench::bash_c(pipe); });
      double f = until_sound(pulse, from, start);
      play.join();
      std::this_thread::sleep_for(400ms);  // the sink falls silent between runs
      if (i == 0) continue;                // the first of each warms the library and the server
      ours.push_back(t);
      floor.push_back(f);
    }
    const double a = bench::median(ours), b = bench::median(floor);
    std::printf("voice_say to the first sound at the sink: %.1f ms\n", a);
    std::printf(
        "floor, espeak-ng -s 192 --stdout | pacat of the same line: %.1f ms (ours %.2f times the floor)\n", b,
        b > 0 ? a / b : 0.0);
    return 0;
  });
}
