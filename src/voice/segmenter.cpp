/*
 * Decides frame by frame whether someone is talking, by the frame's level against a noise floor.
 * Until a piece opens, sound gathers in a short preroll; from then on it gathers in the piece, and
 * the counts of loud and quiet frames decide which events go out. Frames must come in order and
 * hold `frame_samples` samples, since pauses are counted in frames.
 */
#include "voice/segmenter.h"

#include <algorithm>
#include <cmath>

namespace corvella::voice {

namespace {

constexpr std::size_t preroll_samples = 18 * frame_samples;  // 360 ms
constexpr std::size_t longest_piece = 447999;                // 28 s of sound, less one sample

}  // namespace

float frame_level(std::span<const std::int16_t> samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (std::int16_t s : samples) {
    const float x = static_cast<float>(s) / 32768.0f;
    sum += x * x;
  }
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

std::vector<std::int16_t> Segmenter::trimmed() const {
  // After 40 quiet frames 30 are cut, or 9,600 samples, and 200 ms of quiet stay.
  const std::size_t cut = static_cast<std::size_t>(quiet_ > 10 ? quiet_ - 10 : 0) * frame_samples;
  const std::size_t keep = piece_.size() > cut ? piece_.size() - cut : 0;
  return {piece_.begin(), piece_.begin() + static_cast<std::ptrdiff_t>(keep)};
}

std::vector<SegEvent> Segmenter::feed_frame(std::span<const std::int16_t> frame) {
  std::vector<SegEvent> events;
  const float rms = frame_level(frame);
  ++frames_;
  // The fixed minimum keeps faint sounds in a near-silent room from counting as loud: a floor of
  // 0.002 gives 0.008, one of 0.01 gives 0.035.
  const float loud_line = std::max(3.5f * floor_, 0.008f);
  const bool is_loud = rms > loud_line;
  recent_.push_back(is_loud);
  if (recent_.size() > 6) recent_.pop_front();

  if (frames_ <= 10) {
    const float level = std::max(rms, 0.0005f);
    floor_ = frames_ == 1 ? level : std::min(floor_, level);
    preroll_.insert(preroll_.end(), frame.begin(), frame.end());
    // Loud frames heard while the floor is measured must not help to open a piece.
    recent_.clear();
    return events;
  }

  if (in_speech_) {
    piece_.insert(piece_.end(), frame.begin(), frame.end());
    const std::size_t length = piece_.size();
    // A lower line than the loud one: at a floor of 0.01 a level of 0.03 keeps the piece open, but
    // neither adds to `loud_` nor sends Resumed.
    if (rms > std::max(2.2f * floor_, 0.005f)) {
      quiet_ = 0;
      if (is_loud) {
        ++loud_;
        if (early_sent_) {
          early_sent_ = false;
          events.push_back({SegKind::Resumed, {}});
        }
      }
    } else {
      ++quiet_;
    }
    if (quiet_ == early_quiet && !early_sent_ && loud_ >= 8) {
      early_sent_ = true;
      events.push_back({SegKind::Early, trimmed()});
    }
    if (length > longest_piece || quiet_ >= end_quiet) {
      std::vector<std::int16_t> kept = trimmed();
      in_speech_ = false;
      piece_.clear();
      recent_.clear();
      // Opening already counted 3 loud frames, so a piece with fewer than five more is dropped as
      // too short a noise.
      if (loud_ > 7)
        events.push_back({SegKind::Final, std::move(kept)});
      else
        events.push_back({SegKind::Dropped, {}});
    } else if (quiet_ < early_quiet && length >= last_live_ + 8000) {
      last_live_ = length;
      events.push_back({SegKind::Live, piece_});
    }
    return events;
  }

  // A loud frame lifts the floor by only 0.05 %, so that the onset of speech hardly moves it;
  // other frames pull it towards their own level, faster during the first second.
  if (is_loud)
    floor_ *= 1.0005f;
  else
    floor_ += (rms - floor_) * (frames_ < 50 ? 0.2f : 0.03f);
  preroll_.insert(preroll_.end(), frame.begin(), frame.end());
  if (preroll_.size() > preroll_samples)
    preroll_.erase(preroll_.begin(), preroll_.begin() + static_cast<std::ptrdiff_t>(preroll_.size() - preroll_samples));
  if (std::ranges::count(recent_, true) >= 3) {
    in_speech_ = true;
    // The preroll already holds the current frame, so the frame that opens the piece is in it
    // once.
    piece_.assign(preroll_.begin(), preroll_.end());
    preroll_.clear();
    loud_ = 3;
    early_sent_ = false;
    quiet_ = 0;
    last_live_ = 0;
    events.push_back({SegKind::Started, {}});
  }
  return events;
}

void Segmenter::clear() {
  recent_.clear();
  preroll_.clear();
  piece_.clear();
  in_speech_ = false;
  early_sent_ = false;
  loud_ = 0;
  quiet_ = 0;
  last_live_ = 0;
}

}  // namespace corvella::voice
