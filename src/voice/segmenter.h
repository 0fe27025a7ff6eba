#pragma once
// The speech segmenter of voice mode: 20 ms frames of 16 kHz mono sound in, the pieces of the user's
// speech out. It keeps its own noise floor (measured over the first 200 ms, then followed while nobody
// talks), opens a piece on 3 loud frames among the last 6 with up to 360 ms of the sound before them,
// sends an early copy after a pause of 360 ms, and ends the piece after 800 ms of quiet or at 28 s. A
// plain state machine: no threads, no locks.
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace corvella::voice {

inline constexpr std::size_t frame_samples = 320;  // 20 ms at 16 kHz

enum class SegKind : std::uint8_t { Started, Live, Early, Resumed, Final, Dropped };

struct SegEvent {
  SegKind kind = SegKind::Started;
  std::vector<std::int16_t> samples;  // Live, Early and Final only
};

// The root-mean-square level of the samples over full scale, summed in 32-bit float; 0 for none.
float frame_level(std::span<const std::int16_t> samples);

class Segmenter {
 public:
  // The events the frame caused, in the order in which they arose.
  std::vector<SegEvent> feed_frame(std::span<const std::int16_t> frame);
  // Back to waiting at once, without an event; the floor and the frame count stay.
  void clear();

  float floor() const { return floor_; }
  bool in_speech() const { return in_speech_; }

  static constexpr std::uint64_t end_quiet = 40;    // 800 ms of quiet end a piece
  static constexpr std::uint64_t early_quiet = 18;  // 360 ms of quiet send an early copy

 private:
  // The piece without its trailing quiet beyond 10 frames.
  std::vector<std::int16_t> trimmed() const;

  std::deque<bool> recent_;
  std::deque<std::int16_t> preroll_;
  std::vector<std::int16_t> piece_;
  std::uint64_t frames_ = 0;
  std::uint64_t loud_ = 0;
  std::uint64_t quiet_ = 0;
  std::uint64_t last_live_ = 0;
  float floor_ = 0.002f;
  bool in_speech_ = false;
  bool early_sent_ = false;
};

}  // namespace corvella::voice
