#pragma once
// Talk-back: Buzz says what it does for a chat, aloud (the shared speaker) or as captions only (a
// silent speaker of its own), never reads out what looks private, and keeps quiet while the user types
// or talks. One record for the run behind one lock (the talk-back lock), held only for short reads and
// writes: never while an event is sent, a speaker is hushed or the store is written. talk_back is the
// one exception: it shapes its line under the lock.
//
// Lock order: the Buzz bar's lock may be held while the talk-back lock is taken, never the reverse. The
// store's lock and the per-chat screen lock are taken with the talk-back lock released.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/commands.h"
#include "util/json.h"
#include "util/result.h"
#include "voice/voice.h"

namespace corvella::voice {

// What the Buzz bar, which lives above this area, hands down at set-up. An empty hook does nothing.
struct TalkBarHooks {
  // Voice-mode news for the bar: its listening marks, the level meter, the heard words, and a stop of
  // Buzz or a hand-over of the words to the bar's chat.
  std::function<void(const json::object& news)> news;
  // After a change of the talk-back settings: the bar's state and the bubbles, then a window pass.
  std::function<void()> settings_changed;
  // A caption record for the bubble window, then the bar's state; nothing before the bar has its
  // application.
  std::function<void(const json::value& caption)> caption;
};

struct TalkState : std::enable_shared_from_this<TalkState> {
  std::mutex lock;  // the talk-back lock: every field up to `speaking`
  std::string last_line;                   // comparison key of the last line accepted
  std::string caption_key;                 // comparison key of the last line a speaker started
  std::vector<std::string> private_typed;  // lower-cased texts Buzz typed in this run that count as private
  std::optional<std::string> pane;         // the chat whose Buzz run talk-back serves
  json::value caption;                     // the last caption record sent
  std::optional<std::chrono::steady_clock::time_point> quiet_until;
  std::uint64_t line_generation = 0;  // one more on every cut
  TalkBackSettings settings;          // talk, captions, kokoro
  bool secret_field = false;
  bool user_talking = false;
  bool speaking = false;

  // Outside the talk-back lock, each with a lock of its own.
  std::mutex app_lock;
  std::weak_ptr<Application> app;  // recorded once by the set-up
  std::mutex silent_lock;
  std::shared_ptr<SpeechState> silent_speaker;  // made on first use
  std::mutex hooks_lock;
  TalkBarHooks bar;
  std::atomic<bool> escape_watch_running{false};
  // A Buzz run is going somewhere (it keeps the Escape watch open while Buzz waits for its model), and
  // what Esc twice stops besides talk-back.
  std::atomic<bool> buzz_busy{false};
  // The Escape watch's thread: joined when the next one starts, and when this record goes, so that no
  // watch outlives what it reads.
  std::mutex watch_lock;
  std::thread watch_thread;
  std::atomic<bool> watch_quit{false};
  std::mutex stop_lock;
  std::function<void()> stop_all;

  // How a held line waits for the quiet to end: this many looks, this far apart.
  std::chrono::milliseconds wait_step{100};
  int wait_looks = 200;

  TalkState() = default;
  ~TalkState();
  TalkState(const TalkState&) = delete;
  TalkState& operator=(const TalkState&) = delete;
};

inline constexpr std::string_view private_line = "I found it. It looks private, so I only wrote it in the chat.";
inline constexpr std::string_view rest_in_chat_line = "The rest is in the chat.";

// At set-up, before any window: records the application, reads the saved settings, and installs the
// shared speaker's report slot and screen help's cut.
void start_talk_back(const std::shared_ptr<TalkState>& talk, const std::shared_ptr<Application>& app, Store& store);
void set_talk_bar_hooks(TalkState& talk, TalkBarHooks hooks);

// Where the shared speaker's reports go (heard) and the silent speaker's (not heard): both make captions.
ProgressCallback talk_progress_callback(const std::weak_ptr<TalkState>& talk);
ProgressCallback silent_progress_callback(const std::weak_ptr<TalkState>& talk);
// A speaker started or ended a Buzz line: the caption record ({id, text, words: [[word, at]...], ms} or
// {id, end: true, cut}) is kept and sent through the bar's hook; the start of a heard line records that
// Buzz speaks and starts the Escape watch (none in a hidden run).
void caption_from_report(TalkState& talk, const SpeechReport& report, bool heard);
// The Escape watch's body: a look at the key every 30 ms; a second new press within a second of the
// first cuts talk-back; it ends after twenty looks in a row while Buzz does not speak, and then clears
// `escape_watch_running`.
// The watch also goes on while a Buzz run is going, and Esc twice then calls `stop_all` as well.
void escape_watch(TalkState& talk, const std::function<bool()>& escape_down);
// Whether a Buzz run is going now, and what stops all of Buzz's work; a run going starts the watch (none
// in a hidden run).
void hold_escape_watch(TalkState& talk, bool busy, std::function<void()> stop_all);

// Readers, each under the talk-back lock.
bool talk_on(TalkState& talk);
bool talk_or_captions_on(TalkState& talk);
bool talk_speaking(TalkState& talk);
// {"talk", "captions", "voice", "second", "speaking", "caption"}: "voice" is "kokoro" only when it is
// chosen and the Kokoro environment is there ("second", looked up on every call), else "windows".
json::object talk_settings_json(TalkState& talk);

// Keeps talk-back quiet for `ms` milliseconds from now, replacing any earlier window; 0 ends the window.
// Silences speech when talk-back was not quiet already, or when a talk-back line is being spoken.
void quiet_for(TalkState& talk, std::uint64_t ms);
// Silences the line playing and makes every held line void.
void cut_talk(TalkState& talk);
// Starts or stops the second voice: wanted while talk-back talks with the Kokoro voice and screen help
// is on in some chat.
void start_second_voice(TalkState& talk);
// Silences the shared speaker and the silent one; nothing before the set-up.
void hush_all_speech(TalkState& talk);
// When talk-back talks: the speaker thread runs and a ready second voice hears that lines come soon.
void wake_talk_voice(TalkState& talk);

// A Buzz run for `pane` starts: talk-back serves it, forgets the last run's lines and secrets, ends the
// quiet window and cuts what plays.
void prepare_talk_back(TalkState& talk, std::string_view pane);
// The run for `pane` ended: talk-back serves no chat any more, when it served that one.
void forget_talk_line(TalkState& talk, std::string_view pane);
// One line of Buzz for the pane: kind 1 a step's few words, 2 any other line. Never waits for speech.
void talk_back(TalkState& talk, std::string_view pane, std::string_view text, int kind);
// Queues the lines on the shared speaker when talk-back talks, else on the silent speaker.
void queue_talk_lines(TalkState& talk, const std::vector<std::string>& lines, int kind);
// The silent speaker, made on first use.
std::shared_ptr<SpeechState> talk_silent_speaker(TalkState& talk);

// The lines that a text becomes: the private line (kind 2) or nothing (kind 1) when it looks private;
// else a step line is cut to 18 words and a full line stops at about 70 words. Pure.
std::vector<std::string> talk_lines(std::string_view text, int kind, const std::vector<std::string>& typed);
// The text in lower case with only its letters and digits.
std::string comparison_key(std::string_view text);
// Whether the text may reveal a password, a key, a card number, a code, or a text in `typed`.
bool line_is_private(std::string_view text, const std::vector<std::string>& typed);

// One news object of voice mode: cuts talk-back on words said, follows whether the user talks (speech
// stops when the user starts), then hands the object to the bar.
void voice_news(TalkState& talk, const json::object& news);

// buzz_talk_set {talk?, captions?, voice?}, buzz_talk_get {}, buzz_quiet {}.
asio::awaitable<Result<json::value>> buzz_talk_set(Context& ctx);
Result<json::value> buzz_talk_get(Context& ctx);
Result<json::value> buzz_quiet(Context& ctx);

// What a Buzz run tells the progress words: its chat, its task and whether its steps act on the screen
// (Drive) or are only rehearsed (Dry run).
struct ProgressReporter {
  std::string pane;
  std::string task;
  bool acting = false;
  bool held = false;  // the step waits for the user's OK: nothing about it is said before the answer
};

// The few words of the first step of a block of command lines, said as a progress line (kind 1): the
// caller's own words for the step when it has them, else the step's ("Clicking Save", "I would
// scroll"). Typing that may be a secret says only "Filling it in" and is remembered as private for the
// run; a click sets whether the field is a secret one. Nothing for a block that begins with done or
// with a line that does not parse, or while talk-back and captions are off.
void progress_words(TalkState& talk_back, const ProgressReporter& reporter, const std::optional<std::string>& ready_line,
                    std::string_view lines);

}  // namespace corvella::voice
