// Times what the user waits for at the end of voice typing: from voice_end to the finished line of a
// 3-second turn, through the listener (the real script under Debian's Python with the stand-in Whisper,
// which decodes at once), beside its floor in the same run: the same lines written straight to the
// script's standard input by a bare process of the same Python, and its finished line read back. Each
// turn's sound is sent, and looked at, before the clock starts. Median of 10 turns each, after one
// untimed turn. It reports; it never fails.
#include <signal.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "bench_support.h"
#include "util/text.h"
#include "voice/scripts.h"
#include "voice/whisper.h"

using namespace corvella;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int runs = 10;
constexpr auto settle_time = 300ms;  // for the looks at the turn's sound to be over

// The turn's sound as voice_hear sends it: 30 tenths of a second, tone and silence in turn.
std::vector<std::string> turn_sound() {
  std::vector<std::string> out;
  for (int tenth = 0; tenth < 30; ++tenth) {
    std::string bytes(3200, '\0');
    for (int i = 0; tenth % 2 == 1 && i < 1600; ++i) {
      auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(9000 * std::sin((tenth * 1600 + i) * 0.0864)));
      bytes[2 * i] = static_cast<char>(s & 0xFF);
      bytes[2 * i + 1] = static_cast<char>(s >> 8);
    }
    out.push_back(base64_encode(bytes));
  }
  return out;
}

// The finished lines that the typing sink got.
struct Finished {
  std::mutex lock;
  std::condition_variable changed;
  int ready = 0, finished = 0;
};

double through_the_listener(const std::vector<std::string>& sound) {
  asio::io_context io;
  bench::IoThreads threads(io, 2);
  auto voice = std::make_shared<voice::Voice>();
  Finished seen;
  auto sink = std::make_shared<const std::function<void(const json::value&)>>([&seen](const json::value& line) {
    std::lock_guard hold(seen.lock);
    if (bool_member(line, "ready") == true) ++seen.ready;
    if (bool_member(line, "finished") == true) ++seen.finished;
    seen.changed.notify_all();
  });
  auto turn = [&] {
    if (!voice::start_typing_turn(*voice, io, sink)) throw std::runtime_error("the listener did not start");
    std::unique_lock hold(seen.lock);
    seen.changed.wait_for(hold, 20s, [&] { return seen.ready > 0; });
    hold.unlock();
    for (const auto& part : sound) voice::voice_send_audio(*voice, part);
    std::this_thread::sleep_for(settle_time);
    hold.lock();
    const int before = seen.finished;
    auto start = bench::Clock::now();
    hold.unlock();
    voice::voice_end_turn(voice, io);
    hold.lock();
    seen.changed.wait_for(hold, 20s, [&] { return seen.finished > before; });
    return bench::ms_since(start);
  };
  turn();
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) t.push_back(turn());
  voice::stop_whisper(*voice);
  return bench::median(std::move(t), bench::Middle::mean);
}

double straight_to_the_script(const fs::path& python, const std::vector<std::string>& sound) {
  bench::PipedChild script(python, {"-I", "-c", std::string(voice::script_text("whisper_listener.py"))});
  FILE* to = script.to;
  script.read_until("\"ready\"");
  auto turn = [&](int n) {
    std::fprintf(to, "{\"clear\":%d}\n", n);
    for (const auto& part : sound) std::fprintf(to, "{\"audio\":\"%s\"}\n", part.c_str());
    std::fflush(to);
    std::this_thread::sleep_for(settle_time);
    auto start = bench::Clock::now();
    std::fputs("{\"end\":true}\n", to);
    std::fflush(to);
    script.read_until("\"finished\"");
    return bench::ms_since(start);
  };
  turn(1);
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) t.push_back(turn(i + 2));
  return bench::median(std::move(t), bench::Middle::mean);
}

int run_bench() {
  test::TempDir tmp;
  const auto python = bench::stand_in_whisper(tmp.path);
  if (!python) {
    std::printf("voice_bench: no virtual environment of /usr/bin/python3; nothing measured\n");
    return 0;
  }
  const auto sound = turn_sound();
  const double ours = through_the_listener(sound);
  const double floor = straight_to_the_script(*python, sound);
  std::printf("voice_bench: voice_end to the finished line of a 3 s turn: %.2f ms; the same lines written straight "
              "to the script: %.2f ms (aim: within 1.1 times plus 5 ms)\n",
              ours, floor);
  return 0;
}

}  // namespace

int main() { return bench::reporting_faults("voice_bench", run_bench); }
