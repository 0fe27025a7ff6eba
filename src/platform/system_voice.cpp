/*
 * Turns a line of text into mono 16-bit samples with word times through espeak-ng, and reads WAV
 * bytes into samples of the same kind. start_windows_voice sets the library up and registers
 * collect; windows_sound then speaks one line at a time under voice_lock, while collect appends
 * sound and word events to a Collected on that call's stack. stream_word_marks turns those events
 * into marks over the text. windows_sound does not start the library itself, so
 * start_windows_voice must have succeeded first.
 */
#include "platform/system_voice.h"

#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "util/text.h"

namespace corvella::platform {

namespace {

// Each byte passes through unsigned char, or one above 0x7F would sign-extend over its neighbours.
// Bytes 80 3E 00 00 give 16000. The caller makes sure that four bytes are there.
std::uint32_t le32(std::string_view b, std::size_t at) {
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
}
std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1])
                                                                            << 8);
}

}  // namespace

Result<WavSound> read_wav(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
    return fail("Not a WAV file");
  // These values stand when "data" comes before a "fmt " chunk of at least 16 bytes.
  std::uint32_t channels = 1, rate = 16000, bits = 16;
  std::uint64_t at = 12;
  const std::uint64_t end = bytes.size();
  while (true) {
    if (at + 8 > end) return fail("The WAV file has no sound in it");
    std::string_view id = bytes.substr(at, 4);
    std::uint64_t size = le32(bytes, at + 4);
    std::uint64_t body = at + 8;
    // A stated size that runs past the end is cut to it, so a truncated file still gives the
    // samples it holds. The 64-bit sums cannot wrap on a 32-bit size.
    std::uint64_t body_end = std::min(body + size, end);
    if (id == "fmt " && body_end - body >= 16) {
      // A channel count of 0 becomes 1: it would otherwise divide by zero in the reserve below and
      // keep the mixing loop from advancing.
      channels = std::max<std::uint32_t>(le16(bytes, body + 2), 1);
      rate = le32(bytes, body + 4);
      bits = le16(bytes, body + 14);
    } else if (id == "data") {
      if (bits != 16) return fail("Only 16 bit sound");
      // A rate of 0 would leave nothing to convert the sound by.
      if (rate == 0) return fail("Not a WAV file");
      WavSound out;
      out.rate = rate;
      std::uint64_t count = (body_end - body) / 2;
      out.samples.reserve(count / channels + 1);
      for (std::uint64_t first = 0; first < count; first += channels) {
        // Five values in two channels make groups of 2, 2 and 1; dividing by the group's own size
        // keeps the last one at full level.
        std::uint64_t group = std::min<std::uint64_t>(channels, count - first);
        std::int64_t sum = 0;
        for (std::uint64_t k = 0; k < group; ++k)
          sum += static_cast<std::int16_t>(le16(bytes, body + 2 * (first + k)));
        out.samples.push_back(static_cast<std::int16_t>(sum / static_cast<std::int64_t>(group)));
      }
      return out;
    }
    // Chunks are padded to an even length: a chunk at 12 with size 5 has its body at 20 and the
    // next header at 26. The stated size is used here, so an oversized chunk leads past the end
    // and the loop stops.
    at = body + size + (size & 1);
  }
}

std::vector<WordMark> stream_word_marks(std::string_view text, std::span<const WordEvent> events) {
  // The UTF-16 offset of each code point, and the whole length after the last.
  std::vector<std::uint64_t> offsets;
  std::uint64_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    offsets.push_back(units);
    units += next_char(text, i) > 0xFFFF ? 2 : 1;
  }
  std::vector<WordMark> marks;
  marks.reserve(events.size());
  for (const auto& e : events) {
    // Positions count from 1. For "a", an emoji and "b" the offsets are 0, 1, 3 and units is 4, so
    // position 3 gives 3, and a position past the text gives 4.
    std::uint64_t index = e.position > 1 ? static_cast<std::uint64_t>(e.position - 1) : 0;
    marks.push_back(
        {index < offsets.size() ? offsets[index] : units, static_cast<std::uint32_t>(std::max(e.ms, 0))});
  }
  return marks;
}

namespace {

// The library keeps its state in globals: it is set up once and used by one line at a time.
std::mutex voice_lock;

struct Collected {
  std::vector<std::int16_t> samples;
  std::vector<WordEvent> words;
};

// Every list of events, its closing one included, carries the line's collector.
int collect(short* wav, int count, espeak_EVENT* events) {
  // The first event is read even when it is the terminator, which the loop below skips. Returning
  // 0 lets the synthesis go on.
  auto* into = events ? static_cast<Collected*>(events->user_data) : nullptr;
  if (!into) return 0;
  for (auto* e = events; e->type != espeakEVENT_LIST_TERMINATED; ++e)
    if (e->type == espeakEVENT_WORD) into->words.push_back({e->text_position, e->audio_position});
  if (wav && count > 0) into->samples.insert(into->samples.end(), wav, wav + count);
  return 0;
}

std::string status_text(espeak_ng_STATUS status) {
  char text[256] = {};
  espeak_ng_GetStatusCodeMessage(status, text, sizeof text);
  return text;
}

}  // namespace

Result<SystemVoice> start_windows_voice() {
  // The static runs this setup once, even with several threads calling, and keeps a failure too:
  // later calls get the same error without another try.
  static const Result<SystemVoice> started = []() -> Result<SystemVoice> {
    std::lock_guard hold(voice_lock);
    espeak_ng_InitializePath(nullptr);
    espeak_ng_ERROR_CONTEXT context = nullptr;
    espeak_ng_STATUS status = espeak_ng_Initialize(&context);
    espeak_ng_ClearErrorContext(&context);
    // In synchronous mode collect runs during the synthesis calls, which is what lets
    // windows_sound pass a collector on its stack.
    if (status == ENS_OK) status = espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr);
    if (status == ENS_OK) status = espeak_ng_SetVoiceByName(ESPEAKNG_DEFAULT_VOICE);
    if (status != ENS_OK) return fail("Speech did not start: " + status_text(status));
    espeak_SetSynthCallback(collect);
    espeak_ng_SetParameter(espeakRATE, 192, 0);
    int rate = espeak_ng_GetSampleRate();
    if (rate <= 0) return fail("Speech did not start: no sample rate");
    return SystemVoice{static_cast<std::uint32_t>(rate)};
  }();
  return started;
}

Result<VoiceSound> windows_sound(const SystemVoice& voice, std::string_view text) {
  std::string line(text);
  Collected got;
  {
    std::lock_guard hold(voice_lock);
    // The copy in `line` supplies the ending null that a string_view may lack, and the size counts
    // it. `got` comes back to collect as the events' user_data.
    espeak_ng_STATUS status = espeak_ng_Synthesize(line.c_str(), line.size() + 1, 0, POS_CHARACTER, 0,
                                                   espeakCHARS_UTF8, nullptr, &got);
    if (status == ENS_OK) status = espeak_ng_Synchronize();
    if (status != ENS_OK) return fail("Speech failed: " + status_text(status));
  }
  VoiceSound sound;
  sound.rate = voice.rate;
  sound.marks = stream_word_marks(text, got.words);
  sound.samples = std::move(got.samples);
  return sound;
}

}  // namespace corvella::platform
