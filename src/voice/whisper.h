#pragma once
// The speech listener: one long-lived Python process in the user's own Python that holds a Whisper
// model and speaks JSON lines (scripts/whisper_listener.py). Voice typing streams a turn of sound to it
// and gets the running words through the typing sink; voice mode sends whole pieces through hear_piece
// and gets each piece's text as the answer. It stops after ten idle minutes.
//
// Locks: the voice lock (`lock`) serialises starting, stopping and the sends of voice_send_audio and
// voice_end_turn; each sink slot has its own lock, held while its sink runs (a sink must not set or call
// a sink); on close the typing slot's lock is taken, then the mode slot's. `waiting` has a lock of its own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands.h"
#include "util/json.h"
#include "util/oneshot.h"
#include "util/process.h"
#include "util/result.h"

namespace corvella::voice {

// Takes one listener line; called with its slot's lock held.
using VoiceSink = std::shared_ptr<const std::function<void(const json::value&)>>;

struct SinkSlot {
  std::mutex lock;
  VoiceSink sink;
};

// The hear_piece calls that wait for their answer, by piece number. An answer slot is set to the
// listener's line, or to nothing when the listener closed.
struct WaitingPieces {
  std::mutex lock;
  std::map<std::uint64_t, OneShotRef<std::optional<json::value>>> slots;
};

struct Voice {
  std::shared_ptr<SinkSlot> typing_sink = std::make_shared<SinkSlot>();  // replaced by every start of typing
  std::shared_ptr<SinkSlot> mode_sink = std::make_shared<SinkSlot>();    // voice mode's, through set_voice_sink
  std::shared_ptr<WaitingPieces> waiting = std::make_shared<WaitingPieces>();
  std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(false);
  std::mutex lock;  // the voice lock, over `process`
  std::optional<LineProcess> process;
  std::atomic<std::uint64_t> turns{0};     // voice-typing turns started; the first is 1
  std::atomic<std::uint64_t> next_seg{0};  // pieces sent by hear_piece; the first is 1
  std::atomic<bool> in_use{false};         // voice mode listens: the idle timer leaves the listener be

  // How long an idle listener stays, and how long a piece waits for its answer (shorter in tests).
  std::chrono::milliseconds idle_after{std::chrono::minutes(10)};
  std::chrono::milliseconds piece_limit{std::chrono::seconds(90)};
};

// The next step is the README's: where the listener's Python goes and the two commands that make it.
inline constexpr const char* whisper_missing_text =
    "Voice needs Whisper, and it was not found on this computer. Make it in ~/.local/share/Python/whisper: "
    "python3 -m venv ~/.local/share/Python/whisper, then ~/.local/share/Python/whisper/bin/pip install openai-whisper";

// The Python of the user's own installation that has Whisper: under $XDG_DATA_HOME (else
// $HOME/.local/share; neither: none), in "Python" and then "Programs/Python", the first entry by name
// whose bin/python3 is a file (links followed) and which has lib/python3.*/site-packages/whisper.
std::optional<std::filesystem::path> find_whisper_python();

// A Python environment's lib/python3.*/site-packages holds the package's folder.
bool has_site_package(const std::filesystem::path& environment, std::string_view package);

// The running listener's handle, starting one when there is none or it closed. Never waits for it to be
// ready: what is sent meanwhile waits in its input.
Result<LineProcess> start_whisper(Voice& voice, asio::io_context& io);

// The listener said it is ready and has not closed.
bool whisper_alive(Voice& voice);

// Voice mode's sink, or none.
void set_voice_sink(Voice& voice, VoiceSink sink);

// Lets the listener go: once no piece's call holds it, it is ended.
void stop_whisper(Voice& voice);

// In idle_after, stops the listener unless a voice-typing turn began meanwhile or voice mode listens.
void arm_voice_idle_timer(const std::shared_ptr<Voice>& voice, asio::io_context& io);

// Sound of the current voice-typing turn. Only base64 of whole 16-bit samples and at most 64 KiB a call
// reach the listener, which every user shares; anything else is refused with one of the sentences below.
inline constexpr const char* too_much_sound_text = "Too much sound in one piece: at most 2 seconds can be sent at a time";
inline constexpr const char* unusable_sound_text = "The sound was not whole 16-bit samples";
Result<void> voice_send_audio(Voice& voice, std::string_view audio);

// Ends the current voice-typing turn and arms the idle timer.
void voice_end_turn(const std::shared_ptr<Voice>& voice, asio::io_context& io);

// A voice-typing turn for whoever `sink` serves: the next turn number, the sink in the typing slot, the
// listener started and told the turn, and {"ready": true} to the sink at once when it is already ready.
Result<std::uint64_t> start_typing_turn(Voice& voice, asio::io_context& io, VoiceSink sink);

struct HeardPiece {
  std::string text;
  std::uint64_t ms = 0;  // the listener's time for it
};

// One piece of speech (16-bit samples at 16 kHz) heard on its own: numbered and sent at the call, its
// answer awaited. Fails with "skipped" (a newer live piece replaced it), "Whisper closed" or "Whisper
// took too long", or start_whisper's failure.
asio::awaitable<Result<HeardPiece>> hear_piece(const std::shared_ptr<Voice>& voice, asio::io_context& io,
                                               std::span<const std::int16_t> samples, bool live);

// The voice_hear and voice_end commands: null.
asio::awaitable<Result<json::value>> voice_hear(Context& ctx);
asio::awaitable<Result<json::value>> voice_end(Context& ctx);

}  // namespace corvella::voice
