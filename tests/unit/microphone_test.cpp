// The microphone's sound path without a device: each sample format's conversion, the mix to mono over
// the live channels, the block average to 16 kHz at the usual device rates, the mic channel's close and
// drop, the choice of a device by its description, and no microphone without a sound server. ALSA's
// "default" device, a file plugin here, is read where no server answers.
#include "voice/microphone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "test_support.h"

using namespace corvella;
using namespace corvella::voice;
using namespace std::chrono_literals;

namespace {

// A state on a fresh channel, and what its chunks gave.
struct Capture {
  explicit Capture(std::uint64_t channels, std::uint32_t rate) {
    auto [tx, rx] = mic_channel();
    state.emplace(std::move(tx), channels, rate);
    receiver.emplace(std::move(rx));
  }
  std::vector<Chunk> chunks() {
    std::vector<Chunk> got;
    while (true) {
      auto r = receiver->receive_for(0ms);
      if (auto* c = std::get_if<Chunk>(&r)) {
        got.push_back(std::move(*c));
      } else {
        return got;
      }
    }
  }
  Chunk joined() {
    Chunk all;
    for (auto& c : chunks()) all.insert(all.end(), c.begin(), c.end());
    return all;
  }
  std::optional<CaptureState> state;
  std::optional<MicReceiver> receiver;
};

template <class T>
std::int16_t one_sample(T x) {
  Capture c(1, 16000);
  std::vector<T> in{x};
  mic_callback(*c.state, std::span<const T>(in));
  auto out = c.joined();
  EXPECT_EQ(out.size(), 1u);
  return out.empty() ? std::int16_t{0} : out[0];
}

TEST(MicCallback, EachFormatConvertsToTheSameScale) {
  // At 16 kHz mono a sample passes alone: its float × 32767, clamped, cut toward zero.
  EXPECT_EQ(one_sample(1.0f), 32767);
  EXPECT_EQ(one_sample(-1.0f), -32767);
  EXPECT_EQ(one_sample(0.5f), 16383);
  EXPECT_EQ(one_sample(1.5f), 32767);
  EXPECT_EQ(one_sample(-1.5f), -32768);
  EXPECT_EQ(one_sample(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(one_sample(std::int16_t{-32768}), -32767);
  EXPECT_EQ(one_sample(std::int16_t{16384}), 16383);
  EXPECT_EQ(one_sample(std::int16_t{32767}), 32766);
  EXPECT_EQ(one_sample(std::numeric_limits<std::int32_t>::min()), -32767);
  EXPECT_EQ(one_sample(std::int32_t{1} << 30), 16383);
  EXPECT_EQ(one_sample(std::uint16_t{0}), -32767);
  EXPECT_EQ(one_sample(std::uint16_t{65535}), 32767);
  EXPECT_EQ(one_sample(std::uint16_t{32768}), 0);  // 1.5e-5 × 32767 is under one
}

TEST(MixToMono, UsesTheChannelsThatCarrySound) {
  struct Case {
    const char* what;
    std::vector<float> in;
    std::uint64_t channels;
    std::vector<float> want;
  };
  const Case cases[] = {
      {"one channel passes unchanged", {0.1f, -0.2f, 0.3f}, 1, {0.1f, -0.2f, 0.3f}},
      {"7 samples on 2 channels: 3 frames", {0.2f, 0.4f, 0.2f, 0.4f, 0.2f, 0.4f, 0.9f}, 2, {0.3f, 0.3f, 0.3f}},
      {"a right channel under 1 % of the left is left out", {0.5f, 0.04f, -0.5f, -0.04f}, 2, {0.5f, -0.5f}},
      {"a right channel at 1 % is kept", {0.5f, 0.05f, -0.5f, -0.05f}, 2, {0.275f, -0.275f}},
      {"two equal channels are averaged", {0.5f, 0.5f, -0.25f, -0.25f}, 2, {0.5f, -0.25f}},
      {"a dead left channel gives the right one", {0.0f, 0.5f, 0.0f, -0.5f}, 2, {0.5f, -0.5f}},
      {"all silent takes channel 0", {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, 3, {0.0f, 0.0f}},
      {"a channel whose energy is not a number is ignored",
       {std::nanf(""), 0.5f, 0.0f, 0.5f},
       2,
       {0.5f, 0.5f}},
      {"three channels, the middle one dead", {0.3f, 0.0f, 0.1f, 0.3f, 0.0f, 0.1f}, 3, {0.2f, 0.2f}},
  };
  for (const auto& c : cases) {
    std::vector<float> out{7.0f};  // appended to, never cleared
    mix_to_mono(c.in, c.channels, out);
    ASSERT_EQ(out.size(), c.want.size() + 1) << c.what;
    EXPECT_EQ(out[0], 7.0f) << c.what;
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_NEAR(out[i + 1], c.want[i], 1e-6) << c.what;
  }
}

// The block average by its definition: output k is the mean of the mono samples from
// ceil(k × rate / 16000) up to ceil((k + 1) × rate / 16000); below 16 kHz it is the last of those.
Chunk block_average(const std::vector<float>& mono, std::uint32_t rate) {
  Chunk out;
  if (rate < 16000) {
    const std::uint64_t count = mono.size() * 16000 / rate;
    for (std::uint64_t k = 0; k < count; ++k)
      out.push_back(static_cast<std::int16_t>(mono[((k + 1) * rate + 15999) / 16000 - 1] * 32767.0f));
    return out;
  }
  for (std::uint64_t k = 0;; ++k) {
    const std::uint64_t from = (k * rate + 15999) / 16000, to = ((k + 1) * rate + 15999) / 16000;
    if (to > mono.size()) return out;
    float acc = 0;
    for (auto i = from; i < to; ++i) acc += mono[i];
    out.push_back(static_cast<std::int16_t>(acc / static_cast<float>(to - from) * 32767.0f));
  }
}

TEST(MicCallback, BlockAveragesToSixteenKilohertzAcrossBuffers) {
  for (std::uint32_t rate : {48000u, 44100u, 32000u, 16000u, 8000u, 11025u, 96000u}) {
    // Stereo with a silent right channel, in buffers of 10 ms plus a few samples, so that blocks
    // straddle the buffers; a ramp of values that floats hold exactly.
    Capture c(2, rate);
    const std::size_t frames = rate / 2, buffer = rate / 100 + 7;
    std::vector<float> left(frames);
    for (std::size_t i = 0; i < frames; ++i) left[i] = static_cast<float>(static_cast<int>(i % 2001) - 1000) / 1024.0f;
    std::vector<float> stereo;
    for (float x : left) stereo.insert(stereo.end(), {x, 0.0f});
    for (std::size_t at = 0; at < frames; at += buffer) {
      const std::size_t n = std::min(buffer, frames - at);
      mic_callback(*c.state, std::span<const float>(stereo.data() + 2 * at, 2 * n));
    }
    EXPECT_EQ(c.joined(), block_average(left, rate)) << rate;
  }
}

// Every format is mixed from its own samples: the chunks are those of the same sound as floats, down to
// which channels count as live. The second channel sits near the 1 % line, full scale is in the sound,
// and the buffers cut blocks at odd places.
template <class T>
void same_as_floats(float (*to_float)(T), T (*from_unit)(double)) {
  for (std::uint64_t channels : {2u, 3u}) {
    for (double second : {0.1, 0.1001, 0.0999, 0.0}) {
      Capture ours(channels, 48000), floats(channels, 48000);
      std::vector<T> in;
      for (std::size_t f = 0; f < 4800; ++f) {
        const double x = f % 97 == 0 ? -1.0 : std::sin(static_cast<double>(f) * 0.05);
        for (std::uint64_t ch = 0; ch < channels; ++ch) in.push_back(from_unit(ch == 1 ? x * second : x));
      }
      std::vector<float> as_floats(in.size());
      std::transform(in.begin(), in.end(), as_floats.begin(), to_float);
      for (std::size_t at = 0, n = 0; at < 4800; at += n) {
        n = std::min<std::size_t>(4800 - at, 100 + at % 389);
        mic_callback(*ours.state, std::span<const T>(in.data() + at * channels, n * channels));
        mic_callback(*floats.state, std::span<const float>(as_floats.data() + at * channels, n * channels));
      }
      EXPECT_EQ(ours.chunks(), floats.chunks()) << channels << " channels, second at " << second;
    }
  }
}

TEST(MicCallback, EachFormatMixesLikeItsFloats) {
  same_as_floats<std::int16_t>([](std::int16_t x) { return static_cast<float>(x) * 0x1p-15f; },
                               [](double u) { return static_cast<std::int16_t>(std::clamp(std::round(u * 32768), -32768.0, 32767.0)); });
  same_as_floats<std::int32_t>([](std::int32_t x) { return static_cast<float>(x) * 0x1p-31f; },
                               [](double u) { return static_cast<std::int32_t>(std::round(u * 2147483647.0)); });
  same_as_floats<std::uint16_t>([](std::uint16_t x) { return static_cast<float>(x) / 32767.5f - 1.0f; },
                                [](double u) { return static_cast<std::uint16_t>(std::round((u + 1) * 32767.5)); });
}

TEST(MicCallback, FortyFourPointOneKilohertzGivesExactlySixteenThousandASecond) {
  Capture c(1, 44100);
  std::vector<std::int16_t> buffer(441, 1000);  // 10 ms
  std::size_t made = 0;
  for (int second = 1; second <= 600; ++second) {
    for (int b = 0; b < 100; ++b) mic_callback(*c.state, std::span<const std::int16_t>(buffer));
    for (auto& chunk : c.chunks()) made += chunk.size();
    ASSERT_EQ(made, 16000u * second);
  }
}

TEST(MicCallback, AnEmptyBufferSendsAnEmptyChunk) {
  Capture c(2, 48000);
  mic_callback(*c.state, std::span<const std::int16_t>());
  auto got = c.chunks();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].empty());
}

TEST(MicChannel, ClosesAfterTheQueuedChunksAndDropsChunksForNoOne) {
  auto [tx, rx] = mic_channel();
  EXPECT_TRUE(std::holds_alternative<MicTimeout>(rx.receive_for(10ms)));
  EXPECT_TRUE(tx.send({1, 2}));
  EXPECT_TRUE(tx.send({}));
  { MicSender gone = std::move(tx); }
  EXPECT_EQ(std::get<Chunk>(rx.receive_for(10ms)), (Chunk{1, 2}));
  EXPECT_EQ(std::get<Chunk>(rx.receive_for(10ms)), Chunk{});
  EXPECT_TRUE(std::holds_alternative<MicClosed>(rx.receive_for(10ms)));
  EXPECT_TRUE(std::holds_alternative<MicClosed>(rx.receive_for(10ms)));

  auto [tx2, rx2] = mic_channel();
  { MicReceiver gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send({3}));

  // One thread sending while another receives: every chunk, in order, then the close.
  auto [tx3, rx3] = mic_channel();
  std::thread sender([s = std::move(tx3)]() mutable {
    for (std::int16_t i = 0; i < 20000; ++i) s.send({i});
  });
  std::int16_t next = 0;
  bool closed = false;
  while (!closed) {
    auto r = rx3.receive_for(2000ms);
    if (auto* chunk = std::get_if<Chunk>(&r)) {
      ASSERT_EQ(*chunk, Chunk{next});
      ++next;
    } else {
      closed = std::holds_alternative<MicClosed>(r);
      ASSERT_TRUE(closed) << "timed out after " << next;
    }
  }
  sender.join();
  EXPECT_EQ(next, 20000);
}

TEST(PickMicrophone, EqualFirstThenContainedEitherWay) {
  const std::vector<std::string> names{"USB Mic Pro", "USB Mic", "Webcam USB Mic", "Headset"};
  struct Case {
    const char* name;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {"USB Mic", 1},             // equal to one, part of two others
      {"Mic", 0},                 // only part of three: the first listed
      {"Headset (Bluetooth)", 3},  // a description inside the name
      {"usb mic", std::nullopt},  // case counts
      {"Nope", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_microphone(names, c.name), c.want) << c.name;
}

TEST(OpenMic, WithoutASoundServerNothingIsFound) {
  test::TempDir dir;
  test::write_file(dir.path / "asound.conf", "pcm.!default { type hw card 99 }\n");
  test::ScopedEnv pulse("PULSE_SERVER", ("unix:" + (dir.path / "none").string()).c_str());
  test::ScopedEnv alsa("ALSA_CONFIG_PATH", (dir.path / "asound.conf").c_str());
  for (const std::optional<std::string>& name : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto [tx, rx] = mic_channel();
    auto opened = open_mic(name, std::move(tx));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "No microphone was found");
    EXPECT_TRUE(std::holds_alternative<MicClosed>(rx.receive_for(0ms)));  // the sender was dropped
  }
  auto [tx, rx] = mic_channel();
  auto opened = open_mic("Nope", std::move(tx));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "The microphone \"Nope\" was not found. Pick another one.");
  EXPECT_TRUE(platform::capture_devices().empty());
}

TEST(OpenMic, WithoutASoundServerALSAsDefaultDeviceIsRead) {
  // A file device that plays back a file: 48 kHz stereo signed 16-bit, a ramp on the left, silence on
  // the right, 0.3 s of it.
  test::TempDir dir;
  const auto recorded = dir.path / "recorded.raw";
  std::string bytes;
  std::vector<float> left;
  for (int i = 0; i < 14400; ++i) {
    const auto l = static_cast<std::int16_t>((i % 300) * 100 - 15000), r = std::int16_t{0};
    left.push_back(static_cast<float>(l) * 0x1p-15f);
    bytes.append(reinterpret_cast<const char*>(&l), 2).append(reinterpret_cast<const char*>(&r), 2);
  }
  test::write_file(recorded, bytes);
  test::write_file(dir.path / "asound.conf", "pcm.!default { type file slave.pcm { type null } file \"/dev/null\" infile \"" +
                                                 recorded.string() + "\" format \"raw\" }\n");
  test::ScopedEnv pulse("PULSE_SERVER", ("unix:" + (dir.path / "none").string()).c_str());
  test::ScopedEnv alsa("ALSA_CONFIG_PATH", (dir.path / "asound.conf").c_str());
  auto [tx, rx] = mic_channel();
  auto opened = open_mic(std::nullopt, std::move(tx));
  ASSERT_TRUE(opened) << opened.error();
  Chunk got;
  while (got.size() < 4800) {
    auto r = rx.receive_for(2000ms);
    auto* chunk = std::get_if<Chunk>(&r);
    ASSERT_TRUE(chunk) << "no sound after " << got.size();
    got.insert(got.end(), chunk->begin(), chunk->end());
  }
  got.resize(4800);
  EXPECT_EQ(got, block_average(left, 48000));
  opened->reset();
  // Dropping the stream closes the channel once the rest is taken.
  while (std::holds_alternative<Chunk>(rx.receive_for(100ms))) {
  }
  EXPECT_TRUE(std::holds_alternative<MicClosed>(rx.receive_for(0ms)));
}

}  // namespace
