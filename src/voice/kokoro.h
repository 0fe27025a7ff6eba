#pragma once
// Buzz's second voice: one long-lived Python process in the user's own Kokoro environment that holds
// the Kokoro speech model on the graphics card and speaks JSON lines (scripts/kokoro_voice.py). The
// speaker thread asks it for one Buzz line at a time and waits at most 900 ms for the sound; on any
// failure the line is the system voice's.
//
// Locks: SpeechState's second_voice lock is held by start_kokoro for its whole work and by
// wake_second_voice to take its reference; `waiting` has a lock of its own, never held with that one.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "util/json.h"
#include "util/process.h"
#include "util/result.h"
#include "voice/speech.h"

namespace corvella::voice {

// One request's answer: a line of the process, or nothing when the process closed first.
struct KokoroReply {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  std::optional<json::value> line;
};

// The requests that wait for their answers, by id.
struct KokoroWaiting {
  std::mutex lock;
  std::map<std::uint64_t, std::shared_ptr<KokoroReply>> replies;
};

struct SecondVoice {
  std::optional<LineProcess> process;  // dropping the last reference to this ends it
  std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<KokoroWaiting> waiting = std::make_shared<KokoroWaiting>();
  std::atomic<std::uint64_t> next_id{1};
  // How long a line's sound is waited for (longer in no test).
  std::chrono::milliseconds limit{900};
};

inline constexpr const char* kokoro_missing_text = "The Kokoro voice is not on this computer";

// The Python of the Kokoro environment: $HOME/.local/share/corvella/kokoro (no HOME, or a relative one:
// none), whose bin/python3 is a file (links followed) and which has lib/python3.*/site-packages/kokoro.
std::optional<std::filesystem::path> find_kokoro_python();

// Starts the second voice when `wanted` and none runs or loads (a closed one is replaced, its ids from
// 1 again), or lets it go when not `wanted`. A failure leaves the slot empty and is written to the
// error output as one "Buzz's second voice: …" line.
void start_kokoro(SpeechState& state, asio::io_context& io, bool wanted);

// The second voice in the slot when it is ready and open, else none.
std::shared_ptr<SecondVoice> ready_second_voice(SpeechState& state);

// The sound of one line, waited for at most the voice's limit.
Result<VoiceSound> kokoro_sound(SecondVoice& voice, std::string_view text);

// A request's answer read as sound: `pcm` base64 of 16-bit little-endian samples, `words` [place, ms]
// pairs, `rate` (24000 when it is not a whole number).
Result<VoiceSound> kokoro_answer_sound(const json::value& answer);

// Tells a ready, open second voice that lines are coming soon; nothing otherwise.
void wake_second_voice(SpeechState& state);

}  // namespace corvella::voice
