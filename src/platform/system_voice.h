#pragma once
// The system's own voice (espeak-ng through its library): a line of text becomes mono 16-bit samples
// with the time of every word. Also the WAV reader that other sound sources share.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace corvella::platform {

// Where a voice says a word: the index of its first UTF-16 code unit in the line's text, and the
// milliseconds from the start of the line's sound.
struct WordMark {
  std::uint64_t pos = 0;
  std::uint32_t ms = 0;
};

// What a voice makes of a line.
struct VoiceSound {
  std::vector<std::int16_t> samples;  // mono
  std::uint32_t rate = 0;             // samples a second
  std::vector<WordMark> marks;
};

// Mono samples and their rate, as read from a WAV file.
struct WavSound {
  std::vector<std::int16_t> samples;
  std::uint32_t rate = 0;
};

// A RIFF/WAVE file's first "data" chunk mixed down to mono. Fails with "Not a WAV file", "The WAV file
// has no sound in it" or "Only 16 bit sound"; a sample rate of 0 counts as not a WAV file.
Result<WavSound> read_wav(std::string_view bytes);

// A word as the synthesizer reports it: its place in code points counted from 1, and its time.
struct WordEvent {
  int position = 0;
  int ms = 0;
};

// The word events as marks over UTF-16 offsets of `text`; negative places and times become 0.
std::vector<WordMark> stream_word_marks(std::string_view text, std::span<const WordEvent> events);

// The started synthesizer: the library is set up once for the process; this is its sample rate.
struct SystemVoice {
  std::uint32_t rate = 0;
};

// Starts the library with its default voice, or "Speech did not start: {}".
Result<SystemVoice> start_windows_voice();

// The line spoken at 192 words a minute, or "Speech failed: {}". The library is not reentrant: lines
// are made one at a time across the process.
Result<VoiceSound> windows_sound(const SystemVoice& voice, std::string_view text);

}  // namespace corvella::platform
