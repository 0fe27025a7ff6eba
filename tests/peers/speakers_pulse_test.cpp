// Speech played through a real PulseAudio server of the test's own: a null sink whose monitor gives back
// the played bytes. The played samples are exactly the system voice's line converted to the sink's rate;
// a hush silences the line at once; a sink in a format that cannot be played says so in the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>
#include <chrono>
#include <thread>

#include "platform/speakers.h"
#include "platform/system_voice.h"
#include "pulse_server.h"
#include "test_support.h"
#include "voice/speech.h"

using namespace corvella;
using namespace corvella::voice;
using namespace std::chrono_literals;
using corvella::test::eventually;
using corvella::test::Helper;

namespace {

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

// Whether `got` is `want` played, allowing for the sound server's silence where the speaker was late
// (a loaded machine, a sanitizer's build): it plays zeros into the line, either put between its samples
// or in place of the ones that came too late, and never changes a sample it plays.
bool played_as(const std::vector<std::int16_t>& got, const std::vector<std::int16_t>& want) {
  if (got == want) return true;
  auto sounds = [](std::vector<std::int16_t> samples) {
    std::erase(samples, std::int16_t{0});
    return samples;
  };
  if (sounds(got) == sounds(want)) return true;
  if (got.size() != want.size()) return false;
  std::size_t silenced = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] == want[i]) continue;
    if (got[i] != 0) return false;
    ++silenced;
  }
  return silenced * 10 <= got.size();
}

class PulseSpeakers : public ::testing::Test {
 protected:
  void SetUp() override {
    espeak = test::program_on_path("espeak-ng");
    if (!pulse.missing().empty()) GTEST_SKIP() << pulse.missing();
    if (espeak.empty()) GTEST_SKIP() << "espeak-ng is not installed";
    ASSERT_TRUE(pulse.up) << test::read_file(pulse.dir.path / "server.log");
  }
  test::PulseServer pulse;
  std::filesystem::path espeak;
};

TEST_F(PulseSpeakers, PlaysTheVoicesSamplesAndAHushSilencesThem) {
  ASSERT_TRUE(pulse.record());
  const std::string line = "Héllo wörld, the bee buzzes.";
  auto s = std::make_shared<SpeechState>();
  queue_speech(s, line, 0);
  EXPECT_TRUE(speech_playing(*s));
  ASSERT_TRUE(eventually([&] { return !speech_playing(*s); }, 15s));
  EXPECT_TRUE(spoken_records(*s).empty());  // played lines are not listed
  std::this_thread::sleep_for(300ms);       // the server's own buffer and the recorder's

  // The same line from the command, whose first making matches the library's, converted as played.
  const auto said_wav = pulse.dir.path / "said.wav";
  Helper said({espeak, "-s", "192", "--stdout", line}, Helper::Output{said_wav, "/dev/null"});
  ASSERT_TRUE(eventually([&] { return !test::alive(said.pid()); }, 15s));
  said.end();
  auto wav = platform::read_wav(test::read_file(said_wav));
  ASSERT_TRUE(wav) << wav.error();
  std::vector<std::int16_t> predicted;
  for (auto v : platform::resample_linear(wav->samples, wav->rate, 48000)) {
    float x = static_cast<float>(v) / 32768.0f;
    predicted.push_back(
        static_cast<std::int16_t>(std::clamp(static_cast<double>(x) * 32767.0, -32768.0, 32767.0)));
  }
  bool same = false;
  auto played = pulse.left_channel(0, same);
  EXPECT_TRUE(same) << "the channels differ";
  std::size_t p0 = first_sound(predicted), p1 = after_last_sound(predicted);
  std::size_t c0 = first_sound(played), c1 = after_last_sound(played);
  ASSERT_LT(p0, p1);
  ASSERT_LT(c0, c1) << "nothing was heard";
  std::vector<std::int16_t> want(predicted.begin() + p0, predicted.begin() + p1);
  std::vector<std::int16_t> got(played.begin() + c0, played.begin() + c1);
  EXPECT_TRUE(played_as(got, want)) << "the played samples differ from the voice's (" << got.size() << " played, "
                                    << want.size() << " made)";

  // A long line, hushed once it is heard: it stops within a few milliseconds.
  const auto heard_before = pulse.recorded_frames();
  queue_speech(
      s, "This is a long line that goes on and on, so that it is still playing when the hush comes along.",
      0);
  ASSERT_TRUE(eventually(
      [&] {
        return !pulse.left_channel(heard_before, same).empty() &&
               after_last_sound(pulse.left_channel(heard_before, same)) > 0;
      },
      10s));
  std::this_thread::sleep_for(300ms);
  const auto at_hush = pulse.recorded_frames();
  hush_speech(*s);
  ASSERT_TRUE(eventually([&] { return !speech_playing(*s); }, 200ms));
  std::this_thread::sleep_for(500ms);
  auto after = pulse.left_channel(0, same);
  const auto last = after_last_sound(after);
  const double more_ms = last > at_hush ? static_cast<double>(last - at_hush) / 48.0 : 0;
  EXPECT_LT(more_ms, 60) << "the line went on after the hush";
  EXPECT_GT(after.size(), last + 48 * 300) << "the recorder stopped";
}

TEST_F(PulseSpeakers, AServerThatGoesAwayEndsTheLineAndTheNextLineFindsTheNewOne) {
  ASSERT_TRUE(pulse.record());
  bool same = false;
  auto heard = [&](const test::PulseServer& server) {
    return after_last_sound(server.left_channel(0, same)) > 0;
  };
  auto s = std::make_shared<SpeechState>();
  queue_speech(s, "This line is long enough to be playing still when the sound server goes away for good.",
               0);
  ASSERT_TRUE(eventually([&] { return heard(pulse); }, 10s));
  pulse.recorder.reset();
  pulse.server.reset();
  EXPECT_TRUE(eventually([&] { return !speech_playing(*s); }, 2s))
      << "the line waits for a server that is gone";

  test::PulseServer again;
  ASSERT_TRUE(again.up);
  ASSERT_TRUE(again.record());
  queue_speech(s, "Back again.", 0);
  EXPECT_TRUE(eventually([&] { return heard(again); }, 10s));
  EXPECT_TRUE(spoken_records(*s).empty());
}

TEST_F(PulseSpeakers, ASinkThatCannotBePlayedSaysWhichFormatItWants) {
  ASSERT_TRUE(pulse.ctl({"load-module", "module-null-sink", "sink_name=bytes", "format=u8"}));
  ASSERT_TRUE(pulse.ctl({"set-default-sink", "bytes"}));
  auto s = std::make_shared<SpeechState>();
  queue_speech(s, "Hello.", 0);
  ASSERT_TRUE(eventually([&] { return !speech_playing(*s) && !spoken_records(*s).empty(); }, 10s));
  EXPECT_EQ(to_json(spoken_records(*s)[0]),
            R"({"error":"The speakers want U8, which Corvella cannot play yet"})");
}

}  // namespace
