#include "voice/whisper.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "core/application.h"
#include "store/chat_folder.h"
#include "util/text.h"
#include "voice/scripts.h"
#include "voice/talkback.h"

namespace corvella::voice {

namespace fs = std::filesystem;

namespace {

// The most sound one voice_hear may hand to the listener: 2 s of 16-bit samples at 16 kHz is 64,000 bytes.
constexpr std::size_t most_audio_bytes = std::size_t{64} * 1024;

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::vector<fs::path> entries_by_name(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::optional<fs::path> data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An empty or relative value is no place: it would mean the working folder.
  if (xdg && *xdg == '/') return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return fs::path(home) / ".local" / "share";
  return std::nullopt;
}

// The reader's handler of one listener line: a piece's answer goes to its waiting call alone; every other
// line goes to the typing sink, and "ready" and "error" lines to voice mode's sink first.
void on_listener_line(const std::shared_ptr<SinkSlot>& typing, const std::shared_ptr<SinkSlot>& mode,
                      const std::shared_ptr<WaitingPieces>& waiting, const std::shared_ptr<std::atomic<bool>>& ready,
                      const json::value& line) {
  if (const json::value* seg = member(line, "seg"); seg && (seg->is_uint64() || (seg->is_int64() && seg->as_int64() >= 0))) {
    std::uint64_t n = seg->is_uint64() ? seg->as_uint64() : static_cast<std::uint64_t>(seg->as_int64());
    OneShotRef<std::optional<json::value>> slot;
    {
      std::lock_guard hold(waiting->lock);
      if (auto it = waiting->slots.find(n); it != waiting->slots.end()) {
        slot = std::move(it->second);
        waiting->slots.erase(it);
      }
    }
    if (slot) slot->set(line);
    return;
  }
  const bool is_ready = bool_member(line, "ready") == true;
  if (is_ready) ready->store(true);
  if (is_ready || text_member(line, "error")) {
    std::lock_guard hold(mode->lock);
    if (mode->sink) (*mode->sink)(line);
  }
  std::lock_guard hold(typing->lock);
  if (typing->sink) (*typing->sink)(line);
}

void on_listener_close(const std::shared_ptr<SinkSlot>& typing, const std::shared_ptr<SinkSlot>& mode,
                       const std::shared_ptr<WaitingPieces>& waiting) {
  std::map<std::uint64_t, OneShotRef<std::optional<json::value>>> slots;
  {
    std::lock_guard hold(waiting->lock);
    slots.swap(waiting->slots);
  }
  for (auto& [n, slot] : slots) slot->set(std::nullopt);
  const json::value closed = {{"closed", true}};
  std::scoped_lock hold(typing->lock, mode->lock);
  if (typing->sink) (*typing->sink)(closed);
  if (mode->sink) (*mode->sink)(closed);
}

asio::awaitable<void> idle_timer(std::shared_ptr<Voice> voice, std::uint64_t turns) {
  asio::steady_timer timer(co_await asio::this_coro::executor, voice->idle_after);
  auto sleeping = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await std::move(sleeping);
  if (voice->turns.load() == turns && !voice->in_use.load()) stop_whisper(*voice);
}

// Base64 of whole 16-bit samples, some and not more than one call may bring. A refused piece is said,
// so that a sender that lost words finds out which.
Result<void> acceptable_audio(std::string_view audio) {
  if (audio.size() > (most_audio_bytes / 3 + 1) * 4) return fail(too_much_sound_text);
  auto bytes = base64_decode(audio);
  if (bytes && bytes->size() > most_audio_bytes) return fail(too_much_sound_text);
  if (!bytes || bytes->empty() || bytes->size() % 2 != 0) return fail(unusable_sound_text);
  return {};
}

asio::awaitable<Result<HeardPiece>> piece_failure(std::string text) { co_return fail(std::move(text)); }

// The listener's handle is held until the answer came or the wait gave up.
asio::awaitable<Result<HeardPiece>> piece_answer([[maybe_unused]] LineProcess process, OneShotRef<std::optional<json::value>> slot,
                                                 std::chrono::milliseconds limit, std::shared_ptr<WaitingPieces> pieces,
                                                 std::uint64_t n) {
  auto waiting = OneShot<std::optional<json::value>>::wait(slot, limit);
  std::optional<std::optional<json::value>> answer = co_await std::move(waiting);
  if (!answer) {
    // The piece's place is given up with the wait, so that a listener that never answers does not
    // gather one for every piece; a late answer then finds none and is dropped.
    std::lock_guard hold(pieces->lock);
    pieces->slots.erase(n);
  }
  if (!answer) co_return fail("Whisper took too long");
  if (!*answer) co_return fail("Whisper closed");
  const json::value& line = **answer;
  if (bool_member(line, "skipped") == true) co_return fail("skipped");
  HeardPiece heard;
  heard.text = std::string(text_member(line, "text").value_or(""));
  heard.ms = count_of(member(line, "ms"));
  co_return heard;
}

}  // namespace

bool has_site_package(const fs::path& environment, std::string_view package) {
  for (const auto& lib : entries_by_name(environment / "lib"))
    if (lib.filename().string().starts_with("python3.") && is_folder(lib / "site-packages" / package)) return true;
  return false;
}

std::optional<fs::path> find_whisper_python() {
  auto base = data_home();
  if (!base) return std::nullopt;
  for (const fs::path& folder : {*base / "Python", *base / "Programs" / "Python"}) {
    for (const auto& entry : entries_by_name(folder)) {
      std::error_code ec;
      fs::path python = entry / "bin" / "python3";
      if (fs::is_regular_file(python, ec) && has_site_package(entry, "whisper")) return python;
    }
  }
  return std::nullopt;
}

Result<LineProcess> start_whisper(Voice& voice, asio::io_context& io) {
  std::lock_guard hold(voice.lock);
  if (voice.process && !voice.process->closed()) return *voice.process;
  auto python = find_whisper_python();
  if (!python) return fail(whisper_missing_text);
  voice.ready->store(false);
  auto folder = engines::private_chat_folder();
  if (!folder) return fail(folder.error());
  ChildCommand command{.program = *python,
                       .args = {"-I", "-c", std::string(script_text("whisper_listener.py"))},
                       .folder = *folder,
                       .env = child_environment()};
  auto started = start_line_process(
      io, command,
      [typing = voice.typing_sink, mode = voice.mode_sink, waiting = voice.waiting,
       ready = voice.ready](const json::value& line) { on_listener_line(typing, mode, waiting, ready, line); },
      [typing = voice.typing_sink, mode = voice.mode_sink, waiting = voice.waiting](const std::string&) {
        on_listener_close(typing, mode, waiting);
      });
  if (!started) return fail(started.error());
  voice.process = *started;
  return *started;
}

bool whisper_alive(Voice& voice) {
  if (!voice.ready->load()) return false;
  std::lock_guard hold(voice.lock);
  return voice.process && !voice.process->closed();
}

void set_voice_sink(Voice& voice, VoiceSink sink) {
  VoiceSink old;
  std::lock_guard hold(voice.mode_sink->lock);
  old = std::exchange(voice.mode_sink->sink, std::move(sink));
}

void stop_whisper(Voice& voice) {
  std::optional<LineProcess> taken;
  std::lock_guard hold(voice.lock);
  taken.swap(voice.process);
}

void arm_voice_idle_timer(const std::shared_ptr<Voice>& voice, asio::io_context& io) {
  asio::co_spawn(io, idle_timer(voice, voice->turns.load()), asio::detached);
}

Result<void> voice_send_audio(Voice& voice, std::string_view audio) {
  if (auto usable = acceptable_audio(audio); !usable) return usable;
  std::lock_guard hold(voice.lock);
  if (voice.process) send_line(*voice.process, {{"audio", audio}});
  return {};
}

void voice_end_turn(const std::shared_ptr<Voice>& voice, asio::io_context& io) {
  {
    std::lock_guard hold(voice->lock);
    if (voice->process) send_line(*voice->process, {{"end", true}});
  }
  arm_voice_idle_timer(voice, io);
}

Result<std::uint64_t> start_typing_turn(Voice& voice, asio::io_context& io, VoiceSink sink) {
  const std::uint64_t turn = voice.turns.fetch_add(1) + 1;
  VoiceSink old;
  {
    std::lock_guard hold(voice.typing_sink->lock);
    old = std::exchange(voice.typing_sink->sink, std::move(sink));
  }
  old.reset();
  // Ready already: the sink hears it now. A listener that becomes ready meanwhile says so itself, once.
  const bool ready = whisper_alive(voice);
  auto process = start_whisper(voice, io);
  if (!process) return fail(process.error());
  send_line(*process, {{"clear", turn}});
  if (ready) {
    std::lock_guard hold(voice.typing_sink->lock);
    if (voice.typing_sink->sink) (*voice.typing_sink->sink)(json::value{{"ready", true}});
  }
  return turn;
}

// Not a coroutine: the piece is numbered and sent at the call, and only its answer is awaited.
asio::awaitable<Result<HeardPiece>> hear_piece(const std::shared_ptr<Voice>& voice, asio::io_context& io,
                                               std::span<const std::int16_t> samples, bool live) {
  auto process = start_whisper(*voice, io);
  if (!process) return piece_failure(process.error());
  const std::uint64_t n = voice->next_seg.fetch_add(1) + 1;
  auto slot = make_one_shot<std::optional<json::value>>();
  {
    std::lock_guard hold(voice->waiting->lock);
    voice->waiting->slots.emplace(n, slot);
  }
  std::string bytes;
  bytes.reserve(samples.size() * 2);
  for (std::int16_t s : samples) {
    auto u = static_cast<std::uint16_t>(s);
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  // A listener that closes answers every waiting piece, this one too, unless its close came before the
  // piece took its place: the close is marked before it takes the places, so a piece that finds it
  // marked and its own place still there fails here (the listener's input may still take the line).
  (void)send_line(*process, {{"seg", n}, {"pcm", base64_encode(bytes)}, {"live", live}});
  if (process->closed()) {
    std::lock_guard hold(voice->waiting->lock);
    if (voice->waiting->slots.erase(n) > 0) return piece_failure("Whisper closed");
  }
  return piece_answer(std::move(*process), std::move(slot), voice->piece_limit, voice->waiting, n);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task keeps the Context
asio::awaitable<Result<json::value>> voice_hear(Context& ctx) {
  if (auto sent = voice_send_audio(*ctx.state<Voice>(), ctx.text("audio")); !sent) co_return fail(sent.error());
  co_return json::value(nullptr);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task keeps the Context
asio::awaitable<Result<json::value>> voice_end(Context& ctx) {
  voice_end_turn(ctx.state<Voice>(), ctx.app()->runtime.io());
  if (auto talk = ctx.app()->talk_back) quiet_for(*talk, 0);
  co_return json::value(nullptr);
}

}  // namespace corvella::voice
