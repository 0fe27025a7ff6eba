// Times what the user waits for in voice mode: `ms` of the words' news, from the end of speech to the
// decision, over 20 pieces fed to a test run's fake microphone and heard by the listener (the real script
// under Debian's Python with the stand-in Whisper, which takes 50 ms a decode), beside its floor in the
// same run: the script's own time for the piece plus the 800 ms of quiet that end a piece. Also the
// listening thread's CPU time for 20 s of sound with speech in it, as a share of one core. It reports;
// it never fails.
#include <time.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <numbers>

#include "bench_support.h"
#include "core/application.h"
#include "core/runtime.h"
#include "core/shell.h"
#include "util/json.h"
#include "voice/listening.h"
#include "voice/voice_mode.h"

using namespace corvella;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int pieces = 20;

// 0.3 s of a 440 Hz tone, 16 kHz.
std::vector<std::int16_t> tone() {
  std::vector<std::int16_t> out(4800);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(9000 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 16000));
  return out;
}

struct Words {
  std::mutex lock;
  std::condition_variable changed;
  bool ready = false;
  std::vector<std::pair<double, double>> heard;  // ms, whisperMs
};

// The medians of ms and of whisperMs + 800 over the pieces, through voice mode.
std::pair<double, double> through_voice_mode() {
  Runtime runtime{4, 2};
  HeadlessShell shell;
  Words words;
  shell.listen([&](const HeadlessShell::Sent& sent) {
    if (sent.event != "talk" || !sent.payload.is_object()) return;
    const auto& o = sent.payload.as_object();
    std::lock_guard hold(words.lock);
    if (const auto* w = o.if_contains("whisper"); w && bool_member(*w, "ready") == true) words.ready = true;
    if (o.contains("said"))
      words.heard.emplace_back(o.at("ms").to_number<double>(), o.at("whisperMs").to_number<double>() + 800);
    words.changed.notify_all();
  });
  auto app = std::make_shared<Application>(shell, runtime, true);
  auto mode = std::make_shared<listen::Mode>();
  mode->speaker->hidden = true;
  mode->test_sound = std::make_shared<TestSound>();
  auto voice = std::make_shared<voice::Voice>();
  std::promise<Result<>> started;
  asio::co_spawn(runtime.io(),
                 voice::switch_voice_mode({app, mode, voice, "main", "p1", true, std::nullopt}),
                 [&](std::exception_ptr, Result<> r) { started.set_value(std::move(r)); });
  if (auto r = started.get_future().get(); !r) throw std::runtime_error(r.error());
  {
    std::unique_lock hold(words.lock);
    words.changed.wait_for(hold, 30s, [&] { return words.ready; });
  }
  const auto sound = tone();
  for (int i = 0; i <= pieces; ++i) {  // the first piece is not counted
    std::this_thread::sleep_for(600ms);
    std::size_t before = 0;
    {
      std::lock_guard hold(words.lock);
      before = words.heard.size();
    }
    {
      std::lock_guard hold(mode->test_sound->lock);
      mode->test_sound->samples.insert(mode->test_sound->samples.end(), sound.begin(), sound.end());
    }
    std::unique_lock hold(words.lock);
    if (!words.changed.wait_for(hold, 10s, [&] { return words.heard.size() > before; }))
      throw std::runtime_error("a piece was not heard");
  }
  voice::stop_listening(*mode);
  voice::stop_whisper(*voice);
  std::vector<double> ms, floor;
  for (std::size_t i = 1; i < words.heard.size(); ++i) {
    ms.push_back(words.heard[i].first);
    floor.push_back(words.heard[i].second);
  }
  runtime.stop();
  return {bench::median(ms, bench::Middle::mean), bench::median(floor, bench::Middle::mean)};
}

// The listening loop's own CPU time for 20 s of sound: the room's noise with a 0.3 s tone every 2 s,
// handed over at once and cut into frames on this thread, the piece tasks left unrun.
double loop_cpu_share() {
  asio::io_context io;
  auto shared = std::make_shared<voice::PieceShared>();
  shared->io = &io;
  shared->pane_slot = std::make_shared<voice::PaneSlot>();
  shared->emit = [](json::object) {};
  shared->hear = [](std::vector<std::int16_t>, bool) -> asio::awaitable<Result<voice::HeardPiece>> {
    co_return voice::HeardPiece{};
  };
  auto [sender, receiver] = voice::mic_channel();
  const auto sound = tone();
  std::uint32_t noise = 9;
  for (int second = 0; second < 20; ++second) {
    voice::Chunk chunk(16000);
    for (auto& s : chunk) {
      noise = noise * 1664525u + 1013904223u;
      s = static_cast<std::int16_t>(static_cast<std::int16_t>((noise >> 16) ^ 0x8000u) / 600);
    }
    if (second % 2 == 1) std::copy(sound.begin(), sound.end(), chunk.begin());
    sender.send(std::move(chunk));
  }
  { [[maybe_unused]] auto closed = std::move(sender); }
  timespec a{}, b{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  voice::listening_loop({std::make_shared<voice::SpeechState>(), std::make_shared<std::atomic<bool>>(false), shared},
                        receiver);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  const double seconds = static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
  return seconds / 20.0 * 100.0;
}

int run_bench() {
  test::TempDir tmp;
  const auto python = bench::stand_in_whisper(tmp.path);
  if (!python) {
    std::printf("voice_mode_bench: no virtual environment of /usr/bin/python3; nothing measured\n");
    return 0;
  }
  ::setenv("CORVELLA_FAKE_WHISPER_DELAY", "0.05", 1);
  ::setenv("CORVELLA_FAKE_WHISPER_TEXT", "yes", 1);
  const auto [ms, floor] = through_voice_mode();
  const double cpu = loop_cpu_share();
  std::printf("voice_mode_bench: end of speech to the decision, median of %d pieces: %.1f ms; the listener's own "
              "time plus the 800 ms of quiet: %.1f ms (aim: within that plus 30 ms); the listening thread: %.3f %% "
              "of a core (aim: under 1 %%)\n",
              pieces, ms, floor, cpu);
  return 0;
}

}  // namespace

int main() { return bench::reporting_faults("voice_mode_bench", run_bench); }
