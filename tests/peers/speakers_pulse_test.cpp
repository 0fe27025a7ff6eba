// Speech played through a real PulseAudio server of the test's own: a null sink whose monitor gives back
// the played bytes. The played samples are exactly the system voice's line converted to the sink's rate;
// a hush silences the line at once; a sink in a format that cannot be played says so in the record.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/speakers.h"
#include "platform/system_voice.h"
#include "test_support.h"
#include "voice/speech.h"

using namespace corvella;
using namespace corvella::voice;
using namespace std::chrono_literals;
using corvella::test::Helper;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;
using corvella::test::eventually;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// The left channel of stereo 16-bit bytes, checking that the right one is the same.
std::vector<std::int16_t> left_channel(const std::string& bytes) {
  std::vector<std::int16_t> out;
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    std::int16_t l, r;
    std::memcpy(&l, bytes.data() + at, 2);
    std::memcpy(&r, bytes.data() + at + 2, 2);
    EXPECT_EQ(l, r) << "frame " << at / 4;
    if (l != r) break;
    out.push_back(l);
  }
  return out;
}

std::size_t first_sound(const std::vector<std::int16_t>& s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == 0) ++i;
  return i;
}
std::size_t after_last_sound(const std::vector<std::int16_t>& s) {
  std::size_t i = s.size();
  while (i > 0 && s[i - 1] == 0) --i;
  return i;
}

class PulseSpeakers : public ::testing::Test {
 protected:
  void SetUp() override {
    pulseaudio = test::program_on_path("pulseaudio");
    parec = test::program_on_path("parec");
    pactl = test::program_on_path("pactl");
    espeak = test::program_on_path("espeak-ng");
    if (pulseaudio.empty() || parec.empty() || pactl.empty() || espeak.empty())
      GTEST_SKIP() << "PulseAudio (pulseaudio, parec, pactl) or espeak-ng is not installed";
    fs::create_directories(dir.path / "run");
    fs::create_directories(dir.path / "home");
    socket = dir.path / "run" / "native";
    test::write_file(dir.path / "server.pa", "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket.string() +
                                                 "\nload-module module-null-sink sink_name=spk rate=48000 channels=2 format=s16le\n"
                                                 "set-default-sink spk\n");
    runtime.emplace("XDG_RUNTIME_DIR", (dir.path / "run").c_str());
    home.emplace("HOME", (dir.path / "home").c_str());
    server_env.emplace("PULSE_SERVER", ("unix:" + socket.string()).c_str());
    server.emplace(std::vector<std::string>{pulseaudio, "-n", "-F", (dir.path / "server.pa").string(), "--daemonize=no",
                                            "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes"},
                   Helper::Output{"/dev/null", dir.path / "server.log"});
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); })) << test::read_file(dir.path / "server.log");
  }

  // Records the monitor of the sink into a file with little latency, once bytes arrive.
  void record() {
    recorder.emplace(std::vector<std::string>{parec, "-d", "spk.monitor", "--format=s16le", "--rate=48000", "--channels=2",
                                              "--latency-msec=5"},
                     Helper::Output{dir.path / "played.raw", dir.path / "parec.log"});
    ASSERT_TRUE(eventually([&] { return size_of(dir.path / "played.raw") > 0; })) << test::read_file(dir.path / "parec.log");
  }

  TempDir dir;
  fs::path pulseaudio, parec, pactl, espeak, socket;
  std::optional<ScopedEnv> runtime, home, server_env;
  std::optional<Helper> server, recorder;  // after the folder, so that they end before it goes
};

TEST_F(PulseSpeakers, PlaysTheVoicesSamplesAndAHushSilencesThem) {
  record();
  const std::string line = "Héllo wörld, the bee buzzes.";
  auto s = std::make_shared<SpeechState>();
  queue_speech(s, line, 0);
  EXPECT_TRUE(speech_playing(*s));
  ASSERT_TRUE(eventually([&] { return !speech_playing(*s); }, 15s));
  EXPECT_TRUE(spoken_records(*s).empty());  // played lines are not listed
  std::this_thread::sleep_for(300ms);       // the server's own buffer and the recorder's

  // The same line from the command, whose first synthesis matches the library's, converted as played.
  Helper said({espeak, "-s", "192", "--stdout", line}, Helper::Output{dir.path / "said.wav", "/dev/null"});
  ASSERT_TRUE(eventually([&] { return !test::alive(said.pid()); }, 15s));
  said.end();
  auto wav = platform::read_wav(test::read_file(dir.path / "said.wav"));
  ASSERT_TRUE(wav) << wav.error();
  std::vector<std::int16_t> predicted;
  for (auto v : platform::resample_linear(wav->samples, wav->rate, 48000)) {
    float x = static_cast<float>(v) / 32768.0f;
    predicted.push_back(static_cast<std::int16_t>(std::clamp(static_cast<double>(x) * 32767.0, -32768.0, 32767.0)));
  }
  auto played = left_channel(test::read_file(dir.path / "played.raw"));
  std::size_t p0 = first_sound(predicted), p1 = after_last_sound(predicted);
  std::size_t c0 = first_sound(played), c1 = after_last_sound(played);
  ASSERT_LT(p0, p1);
  ASSERT_LT(c0, c1) << "nothing was heard";
  EXPECT_EQ(c1 - c0, p1 - p0);
  std::vector<std::int16_t> want(predicted.begin() + p0, predicted.begin() + p1);
  std::vector<std::int16_t> got(played.begin() + c0, played.begin() + std::min(c1, c0 + want.size()));
  EXPECT_TRUE(got == want) << "the played samples differ from the voice's";

  // A long line, hushed once it is heard: at most a few blocks of it come after the hush.
  const auto heard_before = played.size();
  queue_speech(s, "This is a long line that goes on and on, so that it is still playing when the hush comes along.", 0);
  ASSERT_TRUE(eventually([&] {
    auto now = left_channel(test::read_file(dir.path / "played.raw"));
    return now.size() > heard_before && after_last_sound(now) > heard_before;
  }, 10s));
  std::this_thread::sleep_for(300ms);
  const auto at_hush = size_of(dir.path / "played.raw") / 4;
  hush_speech(*s);
  ASSERT_TRUE(eventually([&] { return !speech_playing(*s); }, 200ms));
  std::this_thread::sleep_for(500ms);
  auto after = left_channel(test::read_file(dir.path / "played.raw"));
  const auto last = after_last_sound(after);
  const double more_ms = last > at_hush ? (last - at_hush) / 48.0 : 0;
  EXPECT_LT(more_ms, 60) << "the line went on after the hush";
  EXPECT_GT(after.size(), last + 48 * 300) << "the recorder stopped";
}

TEST_F(PulseSpeakers, ASinkThatCannotBePlayedSaysWhichFormatItWants) {
  Helper load({pactl, "load-module", "module-null-sink", "sink_name=bytes", "format=u8"});
  ASSERT_TRUE(eventually([&] { return !test::alive(load.pid()); }));
  Helper pick({pactl, "set-default-sink", "bytes"});
  ASSERT_TRUE(eventually([&] { return !test::alive(pick.pid()); }));
  auto s = std::make_shared<SpeechState>();
  queue_speech(s, "Hello.", 0);
  ASSERT_TRUE(eventually([&] { return !speech_playing(*s) && !spoken_records(*s).empty(); }, 10s));
  EXPECT_EQ(to_json(spoken_records(*s)[0]), R"({"error":"The speakers want U8, which Corvella cannot play yet"})");
}

}  // namespace
