#pragma once
// A PulseAudio server of a test's own: its socket, runtime folder and home in a temporary folder, a null
// sink "spk" (48 kHz, stereo, signed 16-bit) as the default, and a recorder of that sink's monitor,
// which gives back the played bytes. PULSE_SERVER points this program at it while it lives; the server
// and the recorder are helpers in process groups of their own, ended with the object.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace corvella::test {

class PulseServer {
 public:
  PulseServer() {
    pulseaudio = program_on_path("pulseaudio");
    parec = program_on_path("parec");
    pactl = program_on_path("pactl");
    if (pulseaudio.empty() || parec.empty() || pactl.empty()) return;
    namespace fs = std::filesystem;
    fs::create_directories(dir.path / "run");
    fs::create_directories(dir.path / "home");
    socket = dir.path / "run" / "native";
    write_file(dir.path / "server.pa",
               "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket.string() +
                   "\nload-module module-null-sink sink_name=spk rate=48000 channels=2 format=s16le\n"
                   "set-default-sink spk\n");
    runtime.emplace("XDG_RUNTIME_DIR", (dir.path / "run").c_str());
    home.emplace("HOME", (dir.path / "home").c_str());
    server_env.emplace("PULSE_SERVER", ("unix:" + socket.string()).c_str());
    server.emplace(
        std::vector<std::string>{pulseaudio, "-n", "-F", (dir.path / "server.pa").string(), "--daemonize=no",
                                 "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes"},
        Helper::Output{"/dev/null", dir.path / "server.log"});
    up = eventually([&] { return fs::exists(socket); });
  }

  // Empty when the programs are there; else what to skip with.
  std::string missing() const {
    return pulseaudio.empty() || parec.empty() || pactl.empty()
               ? "PulseAudio (pulseaudio, parec, pactl) is not installed"
               : "";
  }

  // Records the sink's monitor into `played` with little latency; whether bytes came.
  bool record() {
    recorder.emplace(std::vector<std::string>{parec, "-d", "spk.monitor", "--format=s16le", "--rate=48000",
                                              "--channels=2", "--latency-msec=5"},
                     Helper::Output{played, dir.path / "parec.log"});
    return eventually([&] { return recorded_frames() > 0; });
  }

  std::uintmax_t recorded_frames() const {
    std::error_code ec;
    auto n = std::filesystem::file_size(played, ec);
    return ec ? 0 : n / 4;
  }

  // The recorded left channel from frame `from` on; `same` is cleared when a right sample differs.
  std::vector<std::int16_t> left_channel(std::size_t from, bool& same) const {
    std::string bytes = read_file(played);
    std::vector<std::int16_t> out;
    same = true;
    for (std::size_t at = from * 4; at + 4 <= bytes.size(); at += 4) {
      std::int16_t l, r;
      std::memcpy(&l, bytes.data() + at, 2);
      std::memcpy(&r, bytes.data() + at + 2, 2);
      same = same && l == r;
      out.push_back(l);
    }
    return out;
  }

  // Runs pactl with the words; whether it succeeded.
  bool ctl(std::vector<std::string> words) {
    words.insert(words.begin(), pactl.string());
    Helper run(words);
    return eventually([&] { return !alive(run.pid()); }) && run.end() == 0;
  }

  TempDir dir;
  std::filesystem::path pulseaudio, parec, pactl, socket, played = dir.path / "played.raw";
  bool up = false;
  std::optional<ScopedEnv> runtime, home, server_env;
  std::optional<Helper> server, recorder;  // after the folder, so that they end before it goes
};

}  // namespace corvella::test
