#pragma once
// Voice mode in a test run: a fake microphone that plays the test sound queue (and low noise when it is
// empty) in real time, a command that queues a WAV file there, and one that tells what the speech output
// has said. Outside a test run there is no queue and both commands answer "Only in a test run".
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/commands.h"
#include "shell/test_sound.h"
#include "util/json.h"
#include "util/result.h"
#include "voice/mic_channel.h"

namespace corvella::voice {

inline constexpr const char* only_in_test_run = "Only in a test run";

// One 20 ms frame: the queue's front samples while it has them, noise from `noise` (a 32-bit LCG
// state) for the rest, from -54 to 54.
Chunk fake_mic_frame(TestSound& sound, std::uint32_t& noise);

// The fake microphone's thread: 16 samples a millisecond of a monotonic clock, in frames, until `stop`
// is set or the loop has gone.
void fake_mic(MicSender sender, const std::shared_ptr<TestSound>& sound,
              const std::shared_ptr<std::atomic<bool>>& stop);

// Appends the WAV file's sound, at 16 kHz, times `gain` and clamped, to the queue; its new length in
// samples, or read_wav's text.
Result<std::uint64_t> queue_test_sound(TestSound& sound, std::string_view wav_bytes, float gain);

// The gain of voice_test_feed: a number, or null or missing for 1.0.
Result<> check_gain(const json::value& gain);

// voice_test_feed {path, gain?}: when the queue will have played out, in milliseconds since 1970.
// voice_test_log {}: {"spoken", "busy"} of the shared speaker.
Result<json::value> voice_test_feed(Context& ctx);
Result<json::value> voice_test_log(Context& ctx);

}  // namespace corvella::voice
