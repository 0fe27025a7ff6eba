#include "voice/microphone.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace corvella::voice {

CaptureState::CaptureState(MicSender to, std::uint64_t channel_count, std::uint32_t rate)
    : sender(std::move(to)), channels(channel_count), ratio(rate == 0 ? 16000 : rate) {}

namespace {

// One sample as a float in [-1, 1]: the same value whether it is mixed or weighed.
inline float as_float(float x) { return x; }
inline float as_float(std::int32_t x) { return static_cast<float>(x) * 0x1p-31f; }
inline float as_float(std::int16_t x) { return static_cast<float>(x) * 0x1p-15f; }
inline float as_float(std::uint16_t x) { return static_cast<float>(x) / 32767.5f - 1.0f; }

// Each channel's energy over the buffer's whole frames, as the sum of its float samples' squares in double.
template <class T>
void channel_energy(std::span<const T> buffer, std::size_t n, std::size_t frames, std::span<double> energy) {
  if (n == 2) {
    // The sum in two halves kept apart, so that the additions need not wait on each other.
    double l0 = 0, l1 = 0, r0 = 0, r1 = 0;
    std::size_t f = 0;
    for (; f + 1 < frames; f += 2) {
      const double a = as_float(buffer[2 * f]), b = as_float(buffer[2 * f + 1]);
      const double c = as_float(buffer[2 * f + 2]), d = as_float(buffer[2 * f + 3]);
      l0 += a * a;
      r0 += b * b;
      l1 += c * c;
      r1 += d * d;
    }
    if (f < frames) {
      const double a = as_float(buffer[2 * f]), b = as_float(buffer[2 * f + 1]);
      l0 += a * a;
      r0 += b * b;
    }
    energy[0] = l0 + l1;
    energy[1] = r0 + r1;
    return;
  }
  for (std::size_t c = 0; c < n; ++c) {
    double sum = 0;
    for (std::size_t f = 0; f < frames; ++f) {
      const double v = as_float(buffer[f * n + c]);
      sum += v * v;
    }
    energy[c] = sum;
  }
}

// 16-bit samples: the squares summed as whole numbers. Every square is a whole multiple of 2^-30 in
// floats, so the double sum above is exact too and this is the same figure, found far faster.
template <>
void channel_energy(std::span<const std::int16_t> buffer, std::size_t n, std::size_t frames,
                    std::span<double> energy) {
  if (n == 2) {
    std::int64_t l = 0, r = 0;
    for (std::size_t f = 0; f < frames; ++f) {
      const std::int32_t a = buffer[2 * f], b = buffer[2 * f + 1];
      l += static_cast<std::int64_t>(a * a);  // at most 2^30
      r += static_cast<std::int64_t>(b * b);
    }
    energy[0] = static_cast<double>(l) * 0x1p-30;
    energy[1] = static_cast<double>(r) * 0x1p-30;
    return;
  }
  for (std::size_t c = 0; c < n; ++c) {
    std::int64_t sum = 0;
    for (std::size_t f = 0; f < frames; ++f) {
      const std::int32_t v = buffer[f * n + c];
      sum += static_cast<std::int64_t>(v * v);
    }
    energy[c] = static_cast<double>(sum) * 0x1p-30;
  }
}

template <class T>
void mix(std::span<const T> buffer, std::uint64_t channels, std::vector<float>& out) {
  const std::size_t at = out.size();
  if (channels <= 1) {
    out.resize(at + buffer.size());
    float* to = out.data() + at;
    for (std::size_t k = 0; k < buffer.size(); ++k) to[k] = as_float(buffer[k]);
    return;
  }
  const std::size_t n = channels, frames = buffer.size() / n;
  // Room for the usual channel counts without an allocation on the audio thread.
  constexpr std::size_t few = 32;
  std::array<double, few> energy_room{};
  std::array<std::size_t, few> active_room{};
  std::vector<double> energy_more;
  std::vector<std::size_t> active_more;
  if (n > few) {
    energy_more.assign(n, 0.0);
    active_more.assign(n, 0);
  }
  std::span<double> energy = n > few ? std::span(energy_more) : std::span(energy_room.data(), n);
  std::span<std::size_t> active = n > few ? std::span(active_more) : std::span(active_room.data(), n);
  channel_energy(buffer, n, frames, energy);
  double loudest = 0;
  for (double e : energy)
    if (!std::isnan(e)) loudest = std::max(loudest, e);
  std::size_t live = 0;
  if (loudest > 0) {
    for (std::size_t c = 0; c < n; ++c)
      if (energy[c] >= 0.01 * loudest) active[live++] = c;
  } else {
    active[live++] = 0;
  }
  out.resize(at + frames);
  float* to = out.data() + at;
  if (live == 1) {
    for (std::size_t f = 0, c = active[0]; f < frames; ++f) to[f] = as_float(buffer[f * n + c]);
    return;
  }
  if (live == 2 && n == 2) {  // the usual stereo microphone with both channels live
    for (std::size_t f = 0; f < frames; ++f) to[f] = (as_float(buffer[2 * f]) + as_float(buffer[2 * f + 1])) / 2.0f;
    return;
  }
  const auto share = static_cast<float>(live);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (std::size_t k = 0; k < live; ++k) sum += as_float(buffer[f * n + active[k]]);
    to[f] = sum / share;
  }
}

// Without a branch, so that a run of them can be worked on side by side.
inline std::int16_t to_sample(float mean) {
  float v = mean * 32767.0f;
  v = v == v ? v : 0.0f;  // NaN: silence
  v = v < -32768.0f ? -32768.0f : v;
  v = v > 32767.0f ? 32767.0f : v;
  return static_cast<std::int16_t>(v);
}

// Mixes, averages and sends one buffer.
template <class T>
void send_mono(CaptureState& state, std::span<const T> samples) {
  state.mono.clear();
  mix(samples, state.channels, state.mono);
  const std::span<const float> mono(state.mono);
  // The most samples the buffer can give at the device's rate: the chunk never grows. The state is
  // worked on in locals, which the compiler keeps in registers.
  Chunk chunk(mono.size() * 16000 / state.ratio + 1);
  std::size_t made = 0, k = 0;
  const std::uint64_t ratio = state.ratio;
  std::uint64_t pos = state.pos;
  float acc = state.acc;
  std::uint32_t count = state.count;
  // A whole number of device samples to an output one (48 kHz, 32 kHz, 16 kHz): once a block is
  // complete, the blocks that follow are plain runs of `block` samples, summed in the same order.
  if (ratio % 16000 == 0) {
    const std::size_t block = ratio / 16000;
    for (; count != 0 && k < mono.size(); ++k) {
      acc += mono[k];
      if (++count == block) {
        chunk[made++] = to_sample(acc / static_cast<float>(count));
        acc = 0;
        count = 0;
      }
    }
    const auto share = static_cast<float>(block);
    if (block == 3) {  // 48 kHz, the usual rate
      for (; k + 3 <= mono.size(); k += 3) chunk[made++] = to_sample((mono[k] + mono[k + 1] + mono[k + 2]) / 3.0f);
    }
    for (; k + block <= mono.size(); k += block) {
      float sum = 0;
      for (std::size_t j = 0; j < block; ++j) sum += mono[k + j];
      chunk[made++] = to_sample(sum / share);
    }
    pos = std::uint64_t{count} * 16000;
  }
  for (; k < mono.size(); ++k) {
    acc += mono[k];
    ++count;
    pos += 16000;
    if (pos < ratio) continue;
    pos -= ratio;
    const std::int16_t value = to_sample(acc / static_cast<float>(count));
    chunk[made++] = value;
    acc = 0;
    count = 0;
    // A device below 16 kHz: the sample is repeated up to the next one's place, so that the chunks
    // still run at 16,000 samples a second.
    while (pos >= ratio) {
      pos -= ratio;
      chunk[made++] = value;
    }
  }
  chunk.resize(made);
  state.pos = pos;
  state.acc = acc;
  state.count = count;
  state.sender.send(std::move(chunk));  // a chunk for a loop that has ended is dropped
}

class MicHandler final : public platform::CaptureHandler {
 public:
  MicHandler(MicSender sender, const platform::CaptureConfig& config)
      : state_(std::move(sender), config.channels, config.rate) {}
  void data(std::span<const float> samples) override { mic_callback(state_, samples); }
  void data(std::span<const std::int32_t> samples) override { mic_callback(state_, samples); }
  void data(std::span<const std::int16_t> samples) override { mic_callback(state_, samples); }
  void data(std::span<const std::uint16_t> samples) override { mic_callback(state_, samples); }
  void error(std::string_view text) override { mic_error_callback(text); }

 private:
  CaptureState state_;
};

}  // namespace

void mix_to_mono(std::span<const float> buffer, std::uint64_t channels, std::vector<float>& out) {
  mix(buffer, channels, out);
}

// Each format is read where it is mixed: no float copy of the buffer is made.
void mic_callback(CaptureState& state, std::span<const float> samples) { send_mono(state, samples); }
void mic_callback(CaptureState& state, std::span<const std::int32_t> samples) { send_mono(state, samples); }
void mic_callback(CaptureState& state, std::span<const std::int16_t> samples) { send_mono(state, samples); }
void mic_callback(CaptureState& state, std::span<const std::uint16_t> samples) { send_mono(state, samples); }

void mic_error_callback(std::string_view text) {
  std::string line = "microphone: " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::optional<std::size_t> pick_microphone(const std::vector<std::string>& descriptions, std::string_view name) {
  for (std::size_t i = 0; i < descriptions.size(); ++i)
    if (descriptions[i] == name) return i;
  for (std::size_t i = 0; i < descriptions.size(); ++i)
    if (descriptions[i].find(name) != std::string::npos || name.find(descriptions[i]) != std::string_view::npos)
      return i;
  return std::nullopt;
}

Result<std::unique_ptr<platform::CaptureStream>> open_mic(const std::optional<std::string>& name,
                                                          MicSender sender) {
  platform::CaptureChoice choice;
  if (name && !name->empty()) {
    auto devices = platform::capture_devices();
    std::vector<std::string> descriptions;
    descriptions.reserve(devices.size());
    for (const auto& d : devices) descriptions.push_back(d.description);
    auto picked = pick_microphone(descriptions, *name);
    if (!picked) return fail("The microphone \"" + *name + "\" was not found. Pick another one.");
    choice.id = devices[*picked].id;
  }
  // The sender goes into the handler once the stream's format is known; on any failure before that it
  // is dropped here, which closes the channel.
  return platform::open_capture(choice, [&sender](const platform::CaptureConfig& config) {
    return std::make_unique<MicHandler>(std::move(sender), config);
  });
}

Result<json::value> voice_mics(Context&) {
  json::array names;
  for (const auto& d : platform::capture_devices()) names.emplace_back(d.description);
  return json::value(std::move(names));
}

}  // namespace corvella::voice
