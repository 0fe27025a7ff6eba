#pragma once
// The microphone: the device the user picked by its description (else the system's default), read in
// whatever format it gives, mixed to mono over its live channels and brought to 16,000 samples a second,
// sent as one chunk a buffer on the mic channel to the listening loop.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands.h"
#include "platform/capture.h"
#include "util/json.h"
#include "util/result.h"
#include "voice/mic_channel.h"

namespace corvella::voice {

// What the capture callback keeps from one buffer to the next; the capture thread's alone.
struct CaptureState {
  explicit CaptureState(MicSender to, std::uint64_t channel_count, std::uint32_t rate);
  MicSender sender;
  std::vector<float> mono;  // reused by every buffer
  std::uint64_t channels = 1;
  // The device's rate over 16,000, kept as whole 16,000ths (`ratio` is the rate itself, `pos` gains
  // 16,000 a mono sample), so that the long run comes out at exactly 16,000 samples a second.
  std::uint64_t ratio = 16000;
  std::uint64_t pos = 0;
  float acc = 0;           // the mono samples of the output sample being built, summed
  std::uint32_t count = 0;  // how many are in `acc`
};

// Appends the buffer's mono form to `out`: the mean over the channels that carry at least 1 % of the
// loudest one's energy in this buffer (channel 0 when all are silent); a last, partial frame is left out.
void mix_to_mono(std::span<const float> buffer, std::uint64_t channels, std::vector<float>& out);

// One buffer of interleaved samples: converted to floats, mixed to mono, averaged over blocks of the
// device's rate ÷ 16,000 samples (each sample repeated for a device below 16 kHz), sent as one chunk
// (an empty one too).
void mic_callback(CaptureState& state, std::span<const float> samples);
void mic_callback(CaptureState& state, std::span<const std::int32_t> samples);
void mic_callback(CaptureState& state, std::span<const std::int16_t> samples);
void mic_callback(CaptureState& state, std::span<const std::uint16_t> samples);

// A failure while capturing: "microphone: " and the text, on the error output.
void mic_error_callback(std::string_view text);

// Picks among the device descriptions: an equal one first, else the first that contains the name or is
// contained in it; none when nothing matches.
std::optional<std::size_t> pick_microphone(const std::vector<std::string>& descriptions, std::string_view name);

// Opens the microphone by its description (absent or empty: the default one) and sends its chunks on
// `sender` while the stream lives. On failure the sender is dropped and the text is the user's: "No
// microphone was found", "The microphone \"{}\" was not found. Pick another one.", the format refusal or
// the sound library's text.
Result<std::unique_ptr<platform::CaptureStream>> open_mic(const std::optional<std::string>& name, MicSender sender);

// voice_mics: the microphones' descriptions in the system's order; [] when there are none or no server.
Result<json::value> voice_mics(Context& ctx);

}  // namespace corvella::voice
