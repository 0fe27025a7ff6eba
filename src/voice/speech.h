#pragma once
// Everything the program says: one queue of lines and one speaker thread that makes each line with a
// voice, plays it on the speakers (or in a hidden run only times it and lists it), works out when each
// word is heard, and tells talk-back when a Buzz line starts and ends. Any caller may ask whether speech
// is playing and silence it at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/commands.h"
#include "platform/system_voice.h"
#include "util/json.h"
#include "util/result.h"

namespace corvella::voice {

using platform::VoiceSound;
using platform::WordMark;

// The running second voice for Buzz's lines (voice/kokoro.h).
struct SecondVoice;

// One queued line. Kind 0 is not Buzz's, 1 a Buzz step's progress words, 2 any other Buzz line.
struct SpeechLine {
  std::string text;  // trimmed
  std::chrono::steady_clock::time_point queued_at;
  std::uint64_t id = 0;  // 1 for the run's first line
  std::uint8_t kind = 0;
};

struct SpokenWord {
  std::string word;
  std::uint32_t at = 0;  // milliseconds from the line's start
};

// What talk-back hears of a Buzz line.
struct SpeechStart {
  std::uint64_t id = 0;
  std::string text;
  std::vector<SpokenWord> words;
  std::uint32_t ms = 0;  // how long the line plays
};
struct SpeechEnd {
  std::uint64_t id = 0;
  bool cut = false;  // silenced before it finished
};
using SpeechReport = std::variant<SpeechStart, SpeechEnd>;
using ProgressCallback = std::function<void(const SpeechReport&)>;

// One speech output: the run's shared one, or talk-back's silent one (`no_voice`).
struct SpeechState {
  explicit SpeechState(bool without_voice = false) : no_voice(without_voice) {}

  std::mutex spoken_lock;
  std::vector<json::value> spoken;  // the lines timed, failed or unplayable; only appended to
  std::mutex second_voice_lock;
  std::shared_ptr<SecondVoice> second_voice;
  std::mutex queue_lock;
  std::deque<SpeechLine> queue;              // oldest first
  std::atomic<std::uint64_t> line_count{0};  // the last id given out
  std::mutex progress_lock;
  std::shared_ptr<const ProgressCallback> progress;  // where Buzz lines' reports go
  std::atomic<std::uint64_t> cut_count{0};           // one more on every hush
  std::mutex last_end_lock;
  std::optional<std::chrono::steady_clock::time_point> last_end;  // the last line ended with none behind it
  std::mutex read_marks_lock;
  std::map<std::string, std::uint64_t, std::less<>> read_marks;  // per pane, bytes of speech text queued
  std::condition_variable queue_signal;                          // with queue_lock
  const bool no_voice;
  std::atomic<bool> playing{false};
  std::atomic<bool> thread_started{false};
  std::atomic<bool> warm_up{false};
  std::atomic<bool> hidden{false};  // CORVELLA_HIDDEN: lines are timed and listed, never played
};

// Makes a line's sound, or the text of why it cannot.
using MakeSound = std::function<Result<VoiceSound>(std::string_view text)>;
// Started once on the speaker thread: the voice, or the failure text that stands in its place.
using StartVoice = std::function<Result<MakeSound>()>;

// The system voice as the speaker thread starts it.
Result<MakeSound> start_system_voice();

inline constexpr const char* no_speaker_thread_text = "Speech could not start: the system would not start another thread";

// Starts the speaker thread once, speaking with the system voice. When the system will not start it,
// the waiting lines are dropped with no_speaker_thread_text and a later call tries again.
Result<void> ensure_speaker_thread(const std::shared_ptr<SpeechState>& state);
// The same with another voice; a later call, of either form, finds the thread started.
Result<void> ensure_speaker_thread(const std::shared_ptr<SpeechState>& state, StartVoice voice);

// Queues the trimmed text (nothing when it is blank). A Buzz line takes the place of every waiting
// progress line (kind 1).
Result<void> queue_speech(const std::shared_ptr<SpeechState>& state, std::string_view text, std::uint8_t kind);
// A line is being handled or waits.
bool speech_playing(SpeechState& state);
// Empties the queue and cuts the line that plays; does not wait.
void hush_speech(SpeechState& state);
std::optional<std::chrono::steady_clock::time_point> last_speech_end(SpeechState& state);
std::vector<json::value> spoken_records(SpeechState& state);
// Opens the speakers ahead of the first line; nothing in a hidden run.
void request_warm_up(const std::shared_ptr<SpeechState>& state);
void set_progress_callback(SpeechState& state, ProgressCallback callback);

// The words of a line with the time each is heard: from the voice's marks where a mark falls in a
// word, spread by length in between.
std::vector<SpokenWord> word_times(std::string_view text, const std::vector<WordMark>& marks,
                                   std::uint32_t ms);

// voice_say {text}, voice_speaking, voice_hush, on the speech output of listen::Mode.
Result<json::value> voice_say(Context& ctx);
Result<json::value> voice_speaking(Context& ctx);
Result<json::value> voice_hush(Context& ctx);

}  // namespace corvella::voice
