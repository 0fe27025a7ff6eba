/*
 * Cuts microphone chunks into frames and decides for each whether it is heard. While the speaker
 * plays, frames are only remembered and measured for the user talking over it; otherwise they go
 * to the segmenter, whose events become news and spawned tasks. All of Loop's own state belongs to
 * the one thread that runs listening_loop. What it shares with the tasks is in PieceShared: the
 * piece counter, the live flag and the early slot under its lock.
 */
#include "voice/listening.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>

namespace corvella::voice {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Whether the speaker plays for the loop: the rule of speech_playing, with the 300 ms of the room's echo
// after the last line, and without the rest of a line the user talked over.
struct PlayingView {
  // Whether the speaker was busy at the last frame. It is false in the echo time after a line,
  // which `watch` uses to leave that time out.
  bool busy_before = false;
  bool barged = false;

  bool playing(SpeechState& speaker) {
    const bool busy = speech_playing(speaker);
    if (busy || barged) {
      // After a barge-in the mark holds while the hushed line runs out and through the silence
      // after it. It falls when the speaker goes from idle to busy, which is a new line: busy,
      // busy, idle, busy gives not playing three times, then playing.
      barged = barged && (!busy || busy_before);
      busy_before = busy;
      return !barged;
    }
    busy_before = false;
    // Asked again because a line may have begun since the first look.
    if (speech_playing(speaker)) return true;
    const auto end = last_speech_end(speaker);
    return end && Clock::now() - *end < milliseconds(300);
  }
};

class Loop {
 public:
  explicit Loop(const LoopInputs& in) : in_(in), pieces_(in.pieces) {}

  void frame(std::span<const std::int16_t> frame) {
    const float rms = frame_level(frame);
    // With 20 ms frames, this reports the level every 100 ms.
    if (++frames_seen_ % 5 == 0) emit({{"level", shown_level(rms)}});
    const bool playing = view_.playing(*in_.speaker);
    if (playing != speaking_) {
      // A change of speaker drops what was half gathered, so that the program's speech and the
      // user's do not end up in one piece.
      segmenter_.clear();
      recent_frames_.clear();
      barge_window_.clear();
      barge_floor_.reset();
      emit({{"state", playing ? "speaking" : "listening"}});
      speaking_ = playing;
    }
    if (speaking_ && !watch(frame, rms)) return;
    for (auto& event : segmenter_.feed_frame(frame)) handle(std::move(event));
    // Matters after a barge-in. The view now says "not playing", so the next frame sees no change
    // and does not clear the words just fed to the segmenter.
    speaking_ = false;
  }

 private:
  void emit(json::object news) { pieces_->emit(std::move(news)); }

  // The barge-in watch while speech plays; true when the user talks over it and the frame goes on to
  // the segmenter.
  bool watch(std::span<const std::int16_t> frame, float rms) {
    recent_frames_.emplace_back(frame.begin(), frame.end());
    // Keeps the last 2 seconds, from which the start of the user's words is recovered.
    if (recent_frames_.size() > 100) recent_frames_.pop_front();
    if (!view_.busy_before) return false;
    if (!barge_floor_) barge_floor_ = rms;
    const float line = std::max(4.0f * *barge_floor_, 0.03f);
    // Quiet frames alone move the floor, by a twentieth of the difference, so the user's voice
    // does not raise it. With a floor of 0.01 the line is 0.04, and a frame of 0.02 moves the
    // floor to 0.0105.
    if (rms <= line) *barge_floor_ += (rms - *barge_floor_) * 0.05f;
    barge_window_.push_back(rms > line);
    if (barge_window_.size() > 12) barge_window_.pop_front();
    // Needs 8 loud frames among the last 12, that is 160 ms within 240 ms, so a short knock does
    // not hush the speech.
    if (std::ranges::count(barge_window_, true) < 8) return false;

    hush_speech(*in_.speaker);
    emit({{"hushed", true}, {"state", "hearing"}});
    segmenter_.clear();
    // Where the user began: the first loud frame after the last run of 16 quiet ones, less 100 ms.
    const float line2 = std::max(2.5f * *barge_floor_, 0.012f);
    std::optional<std::size_t> began;
    int quiet = 0;
    // Walks back from the newest frame and stops after 16 quiet ones in a row (320 ms). Each loud
    // frame restarts that count, so short gaps between words are bridged. The lower line also
    // catches a soft beginning.
    for (std::size_t i = recent_frames_.size(); i-- > 0 && quiet < 16;) {
      if (frame_level(recent_frames_[i]) > line2) {
        began = i;
        quiet = 0;
      } else {
        ++quiet;
      }
    }
    const std::size_t n = recent_frames_.size();
    // Five frames are the 100 ms: a beginning at frame 40 gives 35. With no loud frame found, it
    // starts five frames before the end.
    const std::size_t from = began ? (*began > 5 ? *began - 5 : 0) : (n > 5 ? n - 5 : 0);
    std::deque<std::vector<std::int16_t>> frames;
    frames.swap(recent_frames_);
    // Leaves out the newest frame, because `frame` feeds that one itself once this returns true.
    for (std::size_t i = from; i + 1 < n; ++i) segmenter_.feed_frame(frames[i]);
    barge_window_.clear();
    view_.barged = true;
    return true;
  }

  void handle(SegEvent event) {
    auto& shared = *pieces_;
    switch (event.kind) {
      case SegKind::Started:
        emit({{"state", "hearing"}});
        break;
      case SegKind::Live:
        // The exchange both tests and claims the flag. While one live look is on its way, further
        // live events are dropped; the task clears the flag when it ends.
        if (!shared.live_busy.exchange(true))
          spawn(live_look_task(std::move(event.samples), pieces_, shared.piece_counter.load()));
        break;
      case SegKind::Early: {
        {
          // The slot is set before the task is spawned, since early_look_task drops its result
          // when the slot is empty or has another number.
          std::lock_guard hold(shared.early.lock);
          shared.early.seg = shared.piece_counter.load();
          shared.early.samples = event.samples.size();
          shared.early.result = EarlyPending{};
        }
        spawn(early_look_task(std::move(event.samples), pieces_, shared.piece_counter.load()));
        break;
      }
      case SegKind::Resumed: {
        std::lock_guard hold(shared.early.lock);
        // The user spoke on, so the early samples are no longer the whole piece. An emptied slot
        // also keeps the final event from matching.
        shared.early.result = EarlyEmpty{};
        break;
      }
      case SegKind::Final: {
        // The final event comes after `end_quiet` quiet frames of 20 ms, so the end of the speech
        // is dated back by that time.
        const auto ended_at = Clock::now() - milliseconds(Segmenter::end_quiet * 20);
        // Returns the finished piece's number and opens the next, which also silences live looks
        // still under way for this one.
        const std::uint64_t seg = shared.piece_counter.fetch_add(1);
        bool early_matches = false;
        {
          std::lock_guard hold(shared.early.lock);
          // The same number of samples shows that the early look heard all of this piece. A look
          // that is still pending matches too, and the task then waits for it.
          early_matches = !std::holds_alternative<EarlyEmpty>(shared.early.result) && shared.early.seg == seg &&
                          shared.early.samples == event.samples.size();
        }
        spawn(voice_word_task(std::move(event.samples), ended_at, pieces_, seg, early_matches));
        break;
      }
      case SegKind::Dropped:
        emit({{"state", "listening"}});
        break;
    }
  }

  void spawn(asio::awaitable<void> task) { asio::co_spawn(*pieces_->io, std::move(task), asio::detached); }

  // A reference, so the inputs must outlive the loop.
  const LoopInputs& in_;
  PiecesRef pieces_;
  Segmenter segmenter_;
  PlayingView view_;
  std::uint64_t frames_seen_ = 0;
  bool speaking_ = false;
  std::deque<std::vector<std::int16_t>> recent_frames_;
  std::deque<bool> barge_window_;
  std::optional<float> barge_floor_;
};

}  // namespace

// The root lifts quiet sound: 0.02 shows as 0.4, and from 0.125 up the level is full.
float shown_level(float rms) { return std::min(1.0f, std::sqrt(8.0f * rms)); }

void listening_loop(const LoopInputs& in, MicReceiver& mic) {
  Loop loop(in);
  in.pieces->emit({{"state", "listening"}});
  std::vector<std::int16_t> pending;
  while (!in.stop->load()) {
    MicReceived got = mic.receive_for(milliseconds(200));
    if (std::holds_alternative<MicTimeout>(got)) continue;
    if (std::holds_alternative<MicClosed>(got)) {
      // A stop that was asked for closes the microphone too; only one nobody asked for is news, which
      // would otherwise reach the pane after the next listener has started there.
      if (!in.stop->load()) in.pieces->emit({{"error", "The microphone stopped"}});
      return;
    }
    const Chunk& chunk = std::get<Chunk>(got);
    pending.insert(pending.end(), chunk.begin(), chunk.end());
    std::size_t at = 0;
    // Chunks need not be whole frames. With 320 samples a frame, 500 pending samples give one
    // frame and leave 180 for the next chunk.
    for (; pending.size() - at >= frame_samples; at += frame_samples)
      loop.frame(std::span(pending).subspan(at, frame_samples));
    // Erased once after all the frames, so the rest is moved a single time.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

}  // namespace corvella::voice
