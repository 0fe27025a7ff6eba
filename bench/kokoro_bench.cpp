// Times one Buzz line through the second voice: kokoro_sound's round trip for a 12-word line through the
// real script under Debian's Python with the stand-in Kokoro (which makes its tone at once), beside its
// floor in the same run: the same request written straight to the script's standard input by a bare
// process of the same Python, and its answer read back. Median of 20 lines each, after one untimed line.
// It reports; it never fails.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>

#include "bench_support.h"
#include "voice/kokoro.h"
#include "voice/scripts.h"

using namespace corvella;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int runs = 20;
constexpr const char* line_text = "I opened the settings and found the file you asked me about.";

double through_the_voice() {
  asio::io_context io;
  bench::IoThreads threads(io, 2);
  auto state = std::make_shared<voice::SpeechState>();
  voice::start_kokoro(*state, io, true);
  std::shared_ptr<voice::SecondVoice> second;
  for (int i = 0; i < 2000 && !(second = voice::ready_second_voice(*state)); ++i) std::this_thread::sleep_for(10ms);
  if (!second) throw std::runtime_error("the second voice did not become ready");
  auto once = [&] {
    auto start = bench::Clock::now();
    auto sound = voice::kokoro_sound(*second, line_text);
    if (!sound) throw std::runtime_error(sound.error());
    return bench::ms_since(start);
  };
  once();
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) t.push_back(once());
  second.reset();
  voice::start_kokoro(*state, io, false);
  return bench::median(std::move(t), bench::Middle::mean);
}

double straight_to_the_script(const fs::path& python) {
  bench::PipedChild script(python, {"-I", "-B", "-c", std::string(voice::script_text("kokoro_voice.py"))});
  script.read_until("\"ready\"");
  auto once = [&](int n) {
    auto start = bench::Clock::now();
    std::fprintf(script.to, "{\"id\":%d,\"text\":\"%s\"}\n", n, line_text);
    std::fflush(script.to);
    script.read_until("\"pcm\"");
    return bench::ms_since(start);
  };
  once(1);
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) t.push_back(once(i + 2));
  return bench::median(std::move(t), bench::Middle::mean);
}

int run_bench() {
  test::TempDir tmp;
  const fs::path home = tmp.path / "home", run = tmp.path / "run";
  const fs::path venv = home / ".local/share/corvella/kokoro";
  fs::create_directories(venv.parent_path());
  ::mkdir(run.c_str(), 0700);
  std::string make = "/usr/bin/python3 -m venv --system-site-packages --without-pip " + venv.string();
  if (bench::bash_c(make) != 0) {
    std::printf("kokoro_bench: no virtual environment of /usr/bin/python3; nothing measured\n");
    return 0;
  }
  for (const auto& lib : fs::directory_iterator(venv / "lib"))
    for (const char* name : {"torch", "kokoro"})
      fs::copy(fs::path(CORVELLA_SOURCE_DIR) / "tests/fakes/python" / name, lib.path() / "site-packages" / name,
               fs::copy_options::recursive);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  ::setenv("CORVELLA_FAKE_CARD_FREE", "2e9", 1);
  const double ours = through_the_voice();
  const double floor = straight_to_the_script(venv / "bin" / "python3");
  std::printf("kokoro_bench: kokoro_sound for a 12-word line: %.2f ms; the same request written straight to the "
              "script: %.2f ms (aim: within 1.1 times plus 2 ms)\n",
              ours, floor);
  return 0;
}

}  // namespace

int main() { return bench::reporting_faults("kokoro_bench", run_bench); }
