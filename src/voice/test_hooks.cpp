/*
 * Plays queued sound as if a microphone had heard it. One command decodes a WAV file into a shared
 * queue, and a thread takes samples out frame by frame and sends them on. Both sides hold the
 * sound's lock, so a file can be fed while the thread runs. When the queue runs dry, faint noise
 * fills the frame.
 */
#include "voice/test_hooks.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "core/records.h"
#include "platform/speakers.h"
#include "platform/system_voice.h"
#include "util/time.h"
#include "voice/segmenter.h"
#include "voice/voice.h"

namespace corvella::voice {

namespace {

// Unsigned arithmetic wraps, and the high half of the new state makes the sample. State 9 becomes
// 1028884948, whose high half is 15699; flipping the top bit gives -17069 as a signed value, and
// the division gives -28.
std::int16_t noise_sample(std::uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>((state >> 16) ^ 0x8000u));
  return static_cast<std::int16_t>(value / 600);
}

// The whole file, or the system's text of why it cannot be read.
Result<std::string> read_whole(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return fail(std::generic_category().message(errno));
  std::string bytes;
  char buffer[65536];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get())) bytes.append(buffer, n);
  // fread returns 0 both at the end and on an error, so this test keeps a partial read from
  // passing as the whole file.
  if (std::ferror(file.get())) return fail(std::generic_category().message(errno ? errno : EIO));
  return bytes;
}

}  // namespace

Chunk fake_mic_frame(TestSound& sound, std::uint32_t& noise) {
  Chunk frame(frame_samples);
  std::lock_guard hold(sound.lock);
  for (auto& s : frame) {
    if (!sound.samples.empty()) {
      s = sound.samples.front();
      sound.samples.pop_front();
    } else {
      s = noise_sample(noise);
    }
  }
  return frame;
}

void fake_mic(MicSender sender, const std::shared_ptr<TestSound>& sound, const std::shared_ptr<std::atomic<bool>>& stop) {
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  std::uint32_t noise = 9;
  while (!stop->load()) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // Counting from the start keeps sleep errors from adding up: at 95 ms four frames are due, and
    // those not yet sent go out together.
    const auto due = static_cast<std::uint64_t>(elapsed) / 20;
    for (; sent < due; ++sent)
      if (!sender.send(fake_mic_frame(*sound, noise))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<std::uint64_t> queue_test_sound(TestSound& sound, std::string_view wav_bytes, float gain) {
  auto wav = platform::read_wav(wav_bytes);
  if (!wav) return fail(wav.error());
  const auto at_rate = platform::resample_linear(wav->samples, wav->rate, 16000);
  std::lock_guard hold(sound.lock);
  // The clamp must come before the cast, since converting a float outside the 16-bit range is
  // undefined.
  for (std::int16_t s : at_rate)
    sound.samples.push_back(static_cast<std::int16_t>(std::clamp(static_cast<float>(s) * gain, -32768.0f, 32767.0f)));
  return sound.samples.size();
}

Result<> check_gain(const json::value& gain) {
  if (gain.is_null() || gain.is_number()) return {};
  return fail("invalid type: " + engines::describe_found(gain) + ", expected f64");
}

Result<json::value> voice_test_feed(Context& ctx) {
  const std::string& path = ctx.text("path");
  const json::value& given = ctx.json("gain");
  const auto gain = given.is_number() ? static_cast<float>(given.to_number<double>()) : 1.0f;
  auto sound = ctx.state<listen::Mode>()->test_sound;
  if (!sound) return fail(only_in_test_run);
  auto bytes = read_whole(path);
  if (!bytes) return fail(bytes.error());
  auto queued = queue_test_sound(*sound, *bytes, gain);
  if (!queued) return fail(queued.error());
  // The length includes sound still waiting from earlier feeds. At 16 samples a millisecond, 16000
  // samples add 1000 ms.
  return json::value(std::max<std::int64_t>(now_ms(), 0) + static_cast<std::int64_t>(*queued * 125 / 2000));
}

Result<json::value> voice_test_log(Context& ctx) {
  auto mode = ctx.state<listen::Mode>();
  if (!mode->test_sound) return fail(only_in_test_run);
  json::array spoken;
  for (auto& record : spoken_records(*mode->speaker)) spoken.push_back(std::move(record));
  return json::value(json::object{{"spoken", std::move(spoken)}, {"busy", speech_playing(*mode->speaker)}});
}

}  // namespace corvella::voice
