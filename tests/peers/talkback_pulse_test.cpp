// Buzz's lines heard through a real PulseAudio server of the test's own, whose null sink's monitor gives
// back the played bytes: a failed run's line is said as its two sentences, each exactly the system
// voice's samples; a quiet window holds a line until it passes; a long quiet silences a line that plays
// and holds the next until the window ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <thread>

#include "core/app_state.h"
#include "core/application.h"
#include "core/runtime.h"
#include "core/shell.h"
#include "platform/speakers.h"
#include "platform/system_voice.h"
#include "pulse_server.h"
#include "test_support.h"
#include "voice/talkback.h"

using namespace corvella;
using namespace corvella::voice;
using namespace std::chrono_literals;
using corvella::test::eventually;

namespace {

std::size_t after_last_sound(const std::vector<std::int16_t>& s) {
  std::size_t i = s.size();
  while (i > 0 && s[i - 1] == 0) --i;
  return i;
}

class PulseTalkBack : public ::testing::Test {
 protected:
  void SetUp() override {
    espeak = test::program_on_path("espeak-ng");
    if (!pulse.missing().empty()) GTEST_SKIP() << pulse.missing();
    if (espeak.empty()) GTEST_SKIP() << "espeak-ng is not installed";
    ASSERT_TRUE(pulse.up) << test::read_file(pulse.dir.path / "server.log");
    test::write_file(data.path / "settings.json", R"({"buzz_talk":{"talk":true}})");
    test::make_app_state(*shared, data.path);
    shared->runtime = &runtime;
    handle->registry.put(shared);
    handle->registry.put(mode);
    handle->talk_back = std::make_shared<TalkState>();
    start_talk_back(handle->talk_back, handle, *shared->store);
    prepare_talk_back(talk(), "p1");
    ASSERT_TRUE(pulse.record());
  }
  void TearDown() override { runtime.stop(); }

  TalkState& talk() { return *handle->talk_back; }

  // The system voice's samples of the lines made one after another in a fresh process, as the speaker
  // thread makes them, at the sink's rate and without the silence at either end.
  std::vector<std::vector<std::int16_t>> voice_samples(const std::vector<std::string>& lines) {
    std::vector<std::vector<std::int16_t>> all;
    const auto out = pulse.dir.path / "made";
    std::vector<std::string> words{test::helper_program("voice_lines").string(), out.string()};
    words.insert(words.end(), lines.begin(), lines.end());
    test::Helper made(words);
    EXPECT_TRUE(eventually([&] { return !test::alive(made.pid()); }, 15s));
    EXPECT_EQ(made.end(), 0);
    for (std::size_t i = 1; i <= lines.size(); ++i) {
      const std::string bytes = test::read_file(out.string() + "." + std::to_string(i));
      std::vector<std::int16_t> sound(bytes.size() / 2);
      std::memcpy(sound.data(), bytes.data(), sound.size() * 2);
      auto first = std::ranges::find_if(sound, [](std::int16_t v) { return v != 0; });
      sound.erase(sound.begin(), first);
      sound.resize(after_last_sound(sound));
      all.push_back(std::move(sound));
    }
    return all;
  }

  std::vector<std::int16_t> played(std::size_t from = 0) {
    bool same = false;
    return pulse.left_channel(from, same);
  }
  bool heard_after(std::size_t from) { return after_last_sound(played(from)) > 0; }
  bool speaking() { return speech_playing(*mode->speaker); }

  test::PulseServer pulse;
  std::filesystem::path espeak;
  test::TempDir data;
  std::shared_ptr<App> shared = std::make_shared<App>();
  Runtime runtime{2, 2};
  HeadlessShell shell;
  AppHandle handle = std::make_shared<Application>(shell, runtime, false);
  std::shared_ptr<listen::Mode> mode = std::make_shared<listen::Mode>();
};

TEST_F(PulseTalkBack, AFailedRunsLineIsSaidAsTwoLinesOfTheVoicesSamples) {
  talk_back(talk(), "p1", "Something went wrong. It is written in the chat.", 2);
  ASSERT_TRUE(eventually([&] { return heard_after(0); }, 15s)) << "nothing was heard";
  ASSERT_TRUE(eventually([&] { return !speaking(); }, 20s));
  std::this_thread::sleep_for(800ms);  // the server's own buffer and the recorder's
  // Without their zero samples: where the speaker was late the sink played silence into the line, which
  // breaks it in the monitor without changing a sample of it.
  const auto sounds = [](std::vector<std::int16_t> samples) {
    std::erase(samples, std::int16_t{0});
    return samples;
  };
  const auto got = sounds(played());
  const auto made = voice_samples({"Something went wrong.", "It is written in the chat."});
  ASSERT_EQ(made.size(), 2u);
  const auto first = sounds(made[0]), second = sounds(made[1]);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(mode->speaker->line_count.load(), 2u) << "two lines";
  auto at = std::ranges::search(got, first).begin();
  ASSERT_NE(at, got.end()) << "the first line's samples were not played";
  EXPECT_NE(std::search(at + static_cast<std::ptrdiff_t>(first.size()), got.end(), second.begin(), second.end()), got.end())
      << "the second line's samples were not played after the first";
}

TEST_F(PulseTalkBack, AQuietWindowHoldsTheLineUntilItPasses) {
  const auto start = std::chrono::steady_clock::now();
  quiet_for(talk(), 2500);  // what buzz_quiet does
  talk_back(talk(), "p1", "Found it.", 2);
  const auto from = pulse.recorded_frames();
  ASSERT_TRUE(eventually([&] { return heard_after(from); }, 15s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2500ms) << "the line did not wait for the quiet";
}

TEST_F(PulseTalkBack, TheDictationQuietSilencesTheLineAndHoldsTheNextUntilItEnds) {
  talk_back(talk(), "p1", "This line is long enough to be playing still when the user starts to dictate a message.", 2);
  ASSERT_TRUE(eventually([&] { return heard_after(0); }, 15s));
  quiet_for(talk(), 120000);  // what voice_start does
  ASSERT_TRUE(eventually([&] { return !speaking(); }, 500ms)) << "the line went on";
  std::this_thread::sleep_for(500ms);
  const auto silent_from = pulse.recorded_frames();
  talk_back(talk(), "p1", "Done with that.", 2);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(after_last_sound(played(silent_from)), 0u) << "a line was heard during the quiet";
  quiet_for(talk(), 0);  // what voice_end does
  EXPECT_TRUE(eventually([&] { return heard_after(silent_from); }, 15s));
}

}  // namespace
