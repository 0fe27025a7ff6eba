#pragma once
// Sound capture: the input devices by their descriptions, and one device opened in its own sample
// format, rate and channel count, whose buffers go to a handler on the sound library's thread.
// PulseAudio where a server answers, else ALSA's "default" device.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace corvella::platform {

// The sample formats that are read; every other one is refused by its short name.
enum class CaptureFormat { f32, i32, i16, u16 };

struct CaptureConfig {
  CaptureFormat format = CaptureFormat::i16;
  unsigned channels = 1;
  std::uint32_t rate = 48000;
};

// Called on the capture thread, one call at a time, with buffers of interleaved samples in the stream's
// format. Released (destroyed) when the stream is dropped or can no longer deliver.
class CaptureHandler {
 public:
  virtual ~CaptureHandler() = default;
  virtual void data(std::span<const float> samples) = 0;
  virtual void data(std::span<const std::int32_t> samples) = 0;
  virtual void data(std::span<const std::int16_t> samples) = 0;
  virtual void data(std::span<const std::uint16_t> samples) = 0;
  // A failure while capturing, in the sound library's words.
  virtual void error(std::string_view text) = 0;
};

// The open device; capture runs while it exists, and dropping it releases the handler.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
};

struct CaptureDevice {
  std::string id;           // the sound library's name of the device
  std::string description;  // the name shown to the user
};

// The input devices that are not monitors of an output, in the server's order; none without a server.
std::vector<CaptureDevice> capture_devices();

// Which device to open: PulseAudio's by `id`, or the system's default one (ALSA's "default" when no
// server answers).
struct CaptureChoice {
  std::optional<std::string> id;  // absent: the default device
};

// Given the device's own configuration, makes the handler that the stream feeds.
using MakeCaptureHandler = std::function<std::unique_ptr<CaptureHandler>(const CaptureConfig&)>;

// Fails with "No microphone was found", "The microphone sends {}, which Corvella cannot read yet" (the
// format's short name: U8, I24, A-law, ...), "The microphone did not open: {}", "The microphone did not
// start: {}" or the sound library's own text. The handler is made only once the format is known good.
Result<std::unique_ptr<CaptureStream>> open_capture(const CaptureChoice& choice, const MakeCaptureHandler& make);

}  // namespace corvella::platform
