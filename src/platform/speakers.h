#pragma once
// The speakers: the default output device opened in its own format, fed from a ring of mono samples that
// the speaker thread fills and the device's callback drains, each sample written to every channel.
// PulseAudio where a server answers, else ALSA's "default" device.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace corvella::platform {

// Mono samples from -1 to 1, the front played next; no size limit.
struct SampleRing {
  std::mutex lock;
  std::deque<float> samples;
};

// The open speakers, playing silence while the ring is empty; dropping them closes the device.
class SpeakerOutput {
 public:
  virtual ~SpeakerOutput() = default;
  std::shared_ptr<SampleRing> ring = std::make_shared<SampleRing>();
  std::uint32_t rate = 0;  // the device's samples a second
  // Drops what the device holds but has not played yet: called after a cut has emptied the ring, so
  // the silence comes at once rather than after the device's own buffer.
  virtual void flush() = 0;
  // The device went away or failed while playing (its error is on the error output): nothing more
  // drains the ring, and the next line opens the speakers again.
  bool broken() const { return broken_.load(); }

 protected:
  std::atomic<bool> broken_{false};
};

// Fails with "No speakers were found", "The speakers want {}, which Corvella cannot play yet" or the
// sound library's own text.
Result<std::unique_ptr<SpeakerOutput>> open_speakers();

// Fills a device buffer of interleaved values, one ring sample per frame of `channels` values (a last,
// shorter frame alike); the ring's lock is taken once for the whole buffer.
void speaker_callback(SampleRing& ring, std::span<float> out, unsigned channels);
void speaker_callback(SampleRing& ring, std::span<std::int16_t> out, unsigned channels);
void speaker_callback(SampleRing& ring, std::span<std::uint16_t> out, unsigned channels);

// A failure while playing: "speakers: " and the description, on the error output.
void speaker_error_callback(std::string_view description);

// Linear conversion from `from` to `to` samples a second; `from` must not be 0.
std::vector<std::int16_t> resample_linear(std::span<const std::int16_t> samples, std::uint32_t from,
                                          std::uint32_t to);

}  // namespace corvella::platform
