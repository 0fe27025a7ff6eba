// The microphone on a real PulseAudio server of the test's own, with a pipe source "TestMic" whose FIFO
// the test writes and the null sink, whose monitor is no microphone. voice_mics through corvella-cmd
// lists the source alone; bytes written into the FIFO come out of open_mic as the block average of the
// left channel; a source in a format that cannot be read says which; a server that goes away closes
// the mic channel.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "pulse_server.h"
#include "test_support.h"
#include "voice/microphone.h"

using namespace corvella;
using namespace corvella::voice;
using namespace std::chrono_literals;

namespace {

class PulseMicrophone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pulse.missing().empty()) GTEST_SKIP() << pulse.missing();
    ASSERT_TRUE(pulse.up) << test::read_file(pulse.dir.path / "server.log");
    ASSERT_TRUE(pipe_source("mic", fifo, "s16le", "TestMic"));
  }

  bool pipe_source(const std::string& name, const std::filesystem::path& file, const std::string& format,
                   const std::string& description) {
    return pulse.ctl({"load-module", "module-pipe-source", "source_name=" + name, "file=" + file.string(),
                      "rate=48000", "channels=2", "format=" + format,
                      "source_properties=device.description=" + description});
  }

  // Chunks until `count` samples came; fewer when the channel closes or 5 s pass without a chunk.
  static Chunk receive(MicReceiver& rx, std::size_t count) {
    Chunk got;
    while (got.size() < count) {
      auto r = rx.receive_for(5000ms);
      auto* chunk = std::get_if<Chunk>(&r);
      if (!chunk) break;
      got.insert(got.end(), chunk->begin(), chunk->end());
    }
    return got;
  }

  test::PulseServer pulse;
  std::filesystem::path fifo = pulse.dir.path / "mic.fifo";
};

TEST_F(PulseMicrophone, CorvellaCmdListsTheSourceButNotTheMonitor) {
  const char* helpers = std::getenv("CORVELLA_TEST_HELPERS");
  std::filesystem::path cmd = std::filesystem::path(helpers ? helpers : "") / ".." / "corvella-cmd";
  if (!helpers || !std::filesystem::exists(cmd)) GTEST_SKIP() << "corvella-cmd is not built beside the tests";
  test::TempDir data;
  test::ScopedEnv at("CORVELLA_HOME", data.path.c_str()), hidden("CORVELLA_HIDDEN", "1");
  const auto out = data.path / "out.txt";
  auto run = [&] {
    const std::string line = "'" + cmd.string() + "' voice_mics > '" + out.string() + "' 2>&1 < /dev/null";
    const int status = std::system(line.c_str());
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::read_file(out));
  };
  EXPECT_EQ(run(), std::make_pair(0, std::string("[\"TestMic\"]\n")));
  // With the server gone: an empty list, not a failure.
  pulse.server.reset();
  EXPECT_EQ(run(), std::make_pair(0, std::string("[]\n")));
}

TEST_F(PulseMicrophone, TheFifosBytesComeOutAsTheBlockAverageOfTheLeftChannel) {
  for (const char* name : {"TestMic", "Test", ""}) {  // by its name, by a part of it, the default
    auto [tx, rx] = mic_channel();
    auto opened = open_mic(std::string(name), std::move(tx));
    ASSERT_TRUE(opened) << name << ": " << opened.error();
    // Nothing comes before the test writes.
    EXPECT_TRUE(std::holds_alternative<MicTimeout>(rx.receive_for(200ms))) << name;

    // 0.3 s at 48 kHz stereo: a ramp on the left, silence on the right.
    std::string bytes;
    std::vector<float> left;
    for (int i = 0; i < 14400; ++i) {
      const auto l = static_cast<std::int16_t>((i * 37) % 20000 - 10000), r = std::int16_t{0};
      left.push_back(static_cast<float>(l) / 32768.0f);
      bytes.append(reinterpret_cast<const char*>(&l), 2).append(reinterpret_cast<const char*>(&r), 2);
    }
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);

    Chunk got = receive(rx, 4800);
    ASSERT_EQ(got.size(), 4800u) << name;
    Chunk want;
    for (std::size_t k = 0; k < 4800; ++k) {
      const float mean = (left[3 * k] + left[3 * k + 1] + left[3 * k + 2]) / 3.0f;
      want.push_back(static_cast<std::int16_t>(mean * 32767.0f));
    }
    EXPECT_EQ(got, want) << name;
  }
  auto [tx, rx] = mic_channel();
  auto opened = open_mic("Nope", std::move(tx));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "The microphone \"Nope\" was not found. Pick another one.");
}

TEST_F(PulseMicrophone, ASourceInEightBitsIsRefusedByItsFormat) {
  ASSERT_TRUE(pipe_source("bytes", pulse.dir.path / "bytes.fifo", "u8", "ByteMic"));
  auto [tx, rx] = mic_channel();
  auto opened = open_mic("ByteMic", std::move(tx));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "The microphone sends U8, which Corvella cannot read yet");
  EXPECT_TRUE(std::holds_alternative<MicClosed>(rx.receive_for(0ms)));
}

TEST_F(PulseMicrophone, AServerThatGoesAwayClosesTheChannel) {
  auto [tx, rx] = mic_channel();
  auto opened = open_mic("TestMic", std::move(tx));
  ASSERT_TRUE(opened) << opened.error();
  pulse.server.reset();
  bool closed = false;
  for (auto start = std::chrono::steady_clock::now(); !closed && std::chrono::steady_clock::now() - start < 5s;)
    closed = std::holds_alternative<MicClosed>(rx.receive_for(100ms));
  EXPECT_TRUE(closed) << "the channel stays open without a server";
  opened->reset();  // the stream of a gone server drops cleanly
}

}  // namespace
