// The sound layer under speech: WAV reading, rate conversion, the ring the speakers drain in each
// sample type, and the system voice's words placed in UTF-16 offsets.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/speakers.h"
#include "platform/system_voice.h"

namespace corvella::platform {
namespace {

// Lowest byte first, as WAV files store numbers: le(22050, 2) gives 0x22 0x56. At most four bytes
// can be asked for, since a shift by 32 is undefined for this type.
std::string le(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
// The size is given apart from the body, so a test can claim more bytes than follow. No padding is
// added, and the id must have four characters.
std::string chunk(const std::string& id, const std::string& body, std::uint32_t size) {
  return id + le(size, 4) + body;
}
// The honest form. An odd body gets one zero byte after it which the size leaves out: "abc" is
// stored with size 3 but takes 12 bytes with its header. A reader that forgets the padding would
// look for the next chunk one byte too early.
std::string chunk(const std::string& id, const std::string& body) {
  std::string c = chunk(id, body, static_cast<std::uint32_t>(body.size()));
  return body.size() % 2 ? c + '\0' : c;
}
// The 16 bytes of plain PCM, marked by the leading 1. The last three fields follow from the
// others: 22050 Hz mono at 16 bits means 44100 bytes a second and 2 bytes for each frame.
std::string fmt(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  return chunk("fmt ", le(1, 2) + le(channels, 2) + le(rate, 4) + le(rate * channels * bits / 8, 4) +
                           le(channels * bits / 8, 2) + le(bits, 2));
}
// Negative values go in as two's complement: -2 is 0xFFFE, stored as FE FF.
std::string samples(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += le(static_cast<std::uint16_t>(static_cast<std::int16_t>(v)), 2);
  return out;
}
// The size in the header covers "WAVE" and the chunks but not the 8 bytes before them, hence the
// 4.
std::string wav(const std::string& chunks) {
  return "RIFF" + le(static_cast<std::uint32_t>(4 + chunks.size()), 4) + "WAVE" + chunks;
}

TEST(ReadWav, FilesGoodAndBad) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::int16_t> samples;
    std::uint32_t rate;
    // nullptr marks a file that must be read. Reading ends at the data chunk, so a later fmt chunk
    // has no say, and a missing or too short one leaves mono at 16000. The stereo pairs -3, 0 and
    // 3, 2 average to -1.5 and 2.5 and become -1 and 2; the unpaired 9 stays 9. A data chunk
    // claiming 1000 bytes is cut to what is there, without the odd last byte.
    const char* error;
  } cases[] = {
      {"mono", wav(fmt(1, 22050, 16) + chunk("data", samples({1, -2, 3}))), {1, -2, 3}, 22050, nullptr},
      {"odd LIST chunk before fmt",
       wav(chunk("LIST", "abc") + fmt(1, 8000, 16) + chunk("data", samples({7}))),
       {7},
       8000,
       nullptr},
      {"data before fmt", wav(chunk("data", samples({5, 6})) + fmt(2, 44100, 16)), {5, 6}, 16000, nullptr},
      {"stereo means, cut towards zero",
       wav(fmt(2, 48000, 16) + chunk("data", samples({-3, 0, 3, 2, 9}))),
       {-1, 2, 9},
       48000,
       nullptr},
      {"data past the end",
       wav(fmt(1, 16000, 16) + chunk("data", samples({4, 5}) + "\x01", 1000)),
       {4, 5},
       16000,
       nullptr},
      {"short fmt passed over",
       wav(chunk("fmt ", "1234") + chunk("data", samples({8}))),
       {8},
       16000,
       nullptr},
      {"11 bytes", std::string("RIFF\0\0\0\0WAV", 11), {}, 0, "Not a WAV file"},
      {"not RIFF", "RIFX" + le(4, 4) + "WAVE", {}, 0, "Not a WAV file"},
      {"no chunks", "RIFF" + le(4, 4) + "WAVE", {}, 0, "The WAV file has no sound in it"},
      {"no data chunk", wav(fmt(1, 16000, 16)), {}, 0, "The WAV file has no sound in it"},
      {"8-bit", wav(fmt(1, 8000, 8) + chunk("data", "\x80\x80")), {}, 0, "Only 16 bit sound"},
      {"rate 0", wav(fmt(1, 0, 16) + chunk("data", samples({1}))), {}, 0, "Not a WAV file"},
  };
  for (const auto& c : cases) {
    auto got = read_wav(c.bytes);
    if (c.error) {
      // ASSERT ends the test here, because asking a good result for its error, or a failed one for
      // its samples, is not allowed.
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), c.error) << c.what;
    } else {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_EQ(got->samples, c.samples) << c.what;
      EXPECT_EQ(got->rate, c.rate) << c.what;
    }
  }
}

TEST(ResampleLinear, UpDownAndEdges) {
  // From 24000 to 48000 each output step moves half an input sample: 10, 15, 20, 25, 30, and then
  // 30 again, as nothing follows to blend with. Halving the rate picks each second sample and
  // takes no average.
  struct Case {
    std::vector<std::int16_t> in;
    std::uint32_t from, to;
    std::vector<std::int16_t> out;
  } cases[] = {
      {{10, 20, 30}, 24000, 48000, {10, 15, 20, 25, 30, 30}},
      {{1, 2, 3, 4}, 48000, 24000, {1, 3}},
      {{-7, 9}, 16000, 16000, {-7, 9}},
      {{}, 22050, 48000, {}},
      {{5}, 0, 48000, {}},  // no rate to convert from: nothing, rather than a division by zero
  };
  for (const auto& c : cases)
    EXPECT_EQ(resample_linear(c.in, c.from, c.to), c.out) << c.from << " to " << c.to;
}

TEST(SpeakerCallback, EverySampleTypeAndEveryChannel) {
  auto ring_of = [](std::initializer_list<float> values) {
    auto ring = std::make_unique<SampleRing>();
    ring->samples.assign(values);
    return ring;
  };
  {
    auto ring = ring_of({0.5f, -1.0f});
    // Filled with 9, so that a place the callback leaves alone would show. Each sample goes to
    // both channels of a frame; after two frames the ring is empty and the rest, the half frame
    // too, must become silence.
    std::vector<float> out(7, 9.0f);  // stereo, the last frame short
    speaker_callback(*ring, out, 2);
    EXPECT_EQ(out, (std::vector<float>{0.5f, 0.5f, -1.0f, -1.0f, 0, 0, 0}));
  }
  {
    auto ring = ring_of({1.5f, -1.0f, 0.25f, -2.0f});
    std::vector<std::int16_t> out(5, 9);
    speaker_callback(*ring, out, 1);
    // Scaled by 32767, then limited, then cut: 0.25 gives 8191.75 and so 8191, -1.0 gives -32767,
    // and only -2.0 reaches -32768.
    EXPECT_EQ(out, (std::vector<std::int16_t>{32767, -32767, 8191, -32768, 0}));
  }
  {
    auto ring = ring_of({1.5f, -1.0f, 0.0f});
    std::vector<std::uint16_t> out(8, 9);
    speaker_callback(*ring, out, 2);
    // Silence is the middle of the unsigned range and not 0, so the frame made from 0.0 and the
    // one after the ring ran dry look the same.
    EXPECT_EQ(out, (std::vector<std::uint16_t>{65535, 65535, 0, 0, 32767, 32767, 32767, 32767}));
    // Played samples leave the ring, or they would be heard again at the next call.
    EXPECT_TRUE(ring->samples.empty());
  }
}

TEST(SystemVoice, WordsLandOnUtf16Offsets) {
  const std::string text = "Héllo wörld, the 🐝 buzzes";
  // The synthesizer counts code points from 1; the bee is two UTF-16 units.
  std::vector<WordEvent> events{{1, 0}, {7, 318}, {14, 835}, {18, 963}, {20, 1336}, {0, -5}, {99, 2000}};
  auto marks = stream_word_marks(text, events);
  std::vector<std::uint64_t> pos;
  std::vector<std::uint32_t> ms;
  for (const auto& m : marks) {
    pos.push_back(m.pos);
    ms.push_back(m.ms);
  }
  EXPECT_EQ(pos, (std::vector<std::uint64_t>{0, 6, 13, 17, 20, 0, 26}));
  EXPECT_EQ(ms, (std::vector<std::uint32_t>{0, 318, 835, 963, 1336, 0, 2000}));

  auto voice = start_windows_voice();
  ASSERT_TRUE(voice) << voice.error();
  // From here on the real voice speaks the same text. Its own events must give the positions
  // worked out by hand above, without the two impossible ones.
  auto sound = windows_sound(*voice, text);
  ASSERT_TRUE(sound) << sound.error();
  EXPECT_EQ(sound->rate, 22050u);
  // More than half a second of sound, a loose bound that does not depend on the exact length.
  EXPECT_GT(sound->samples.size(), 22050u / 2);
  pos.clear();
  for (const auto& m : sound->marks) pos.push_back(m.pos);
  EXPECT_EQ(pos, (std::vector<std::uint64_t>{0, 6, 13, 17, 20}));
  // Strictly later each time: two words at the same moment would mean that an event was placed
  // wrongly.
  for (std::size_t i = 1; i < sound->marks.size(); ++i) EXPECT_GT(sound->marks[i].ms, sound->marks[i - 1].ms);
}

}  // namespace
}  // namespace corvella::platform
