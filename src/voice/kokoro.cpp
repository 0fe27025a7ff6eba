/*
 * Runs a Python child process and turns lines of text into sound by exchanging JSON lines with it.
 * start_kokoro fills or empties the slot in SpeechState, and ready_second_voice hands out the
 * process once it has reported ready. kokoro_sound files a reply under a fresh id, sends the
 * request and blocks; the process's line handler completes the reply with that id, and its close
 * handler completes all that still wait. Both handlers share `ready` and `waiting` with the voice.
 */
#include "voice/kokoro.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "store/chat_folder.h"
#include "util/text.h"
#include "voice/scripts.h"
#include "voice/whisper.h"

namespace corvella::voice {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t default_rate = 24000;

// A JSON whole number not below 0.
std::optional<std::uint64_t> whole_number(const json::value& v) {
  // A parsed number may be held as signed or unsigned, so both kinds are accepted. A number held
  // as a double, such as 5.0, is refused.
  if (v.is_uint64()) return v.as_uint64();
  if (v.is_int64() && v.as_int64() >= 0) return static_cast<std::uint64_t>(v.as_int64());
  return std::nullopt;
}

void finish(const std::shared_ptr<KokoroReply>& reply, std::optional<json::value> line) {
  {
    std::lock_guard hold(reply->lock);
    // The first completion wins; a second call changes nothing.
    if (reply->done) return;
    reply->done = true;
    reply->line = std::move(line);
  }
  // Notified after the lock is released, so the woken thread need not wait for it. The shared
  // pointer keeps the condition variable alive even if the requester has already given up.
  reply->changed.notify_all();
}

// The reader's handler of one line of the process: "ready" marks it ready, and an answer goes to the
// request of its id alone (dropped when none waits for it any more).
void kokoro_line(const std::shared_ptr<std::atomic<bool>>& ready, const std::shared_ptr<KokoroWaiting>& waiting,
                 json::value line) {
  if (bool_member(line, "ready") == true) ready->store(true);
  const json::value* id = member(line, "id");
  if (!id) return;
  auto n = whole_number(*id);
  if (!n) return;
  std::shared_ptr<KokoroReply> reply;
  {
    // The reply is moved out under the map's lock and completed after it is released, so the map's
    // lock and the reply's lock are not held together.
    std::lock_guard hold(waiting->lock);
    if (auto it = waiting->replies.find(*n); it != waiting->replies.end()) {
      reply = std::move(it->second);
      waiting->replies.erase(it);
    }
  }
  if (reply) finish(reply, std::move(line));
}

// Once the process closed: no longer ready, and every waiting request learns at once that no answer comes.
void kokoro_close(const std::shared_ptr<std::atomic<bool>>& ready, const std::shared_ptr<KokoroWaiting>& waiting) {
  ready->store(false);
  std::map<std::uint64_t, std::shared_ptr<KokoroReply>> replies;
  {
    std::lock_guard hold(waiting->lock);
    // Empties the map in one step, so that the waiting threads are woken without its lock.
    replies.swap(waiting->replies);
  }
  for (auto& [n, reply] : replies) finish(reply, std::nullopt);
}

void report(std::string_view text) {
  // Built as one string and written with one call, so that the line is handed over whole.
  std::string line = "Buzz's second voice: " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Result<std::shared_ptr<SecondVoice>> start_process(asio::io_context& io) {
  auto python = find_kokoro_python();
  if (!python) return fail(kokoro_missing_text);
  auto folder = engines::private_chat_folder();
  if (!folder) return fail(folder.error());
  // -I makes Python ignore its PYTHON* variables and the user's site folder, -B stops it from
  // writing bytecode files, and -c takes the script as text, so no script file is needed.
  ChildCommand command{.program = *python,
                       .args = {"-I", "-B", "-c", std::string(script_text("kokoro_voice.py"))},
                       .folder = *folder,
                       .env = child_environment()};
  // These keep the Hugging Face libraries to model files already on the disk; a missing one is an
  // error, not a download.
  set_env(command.env, "HF_HUB_OFFLINE", "1");
  set_env(command.env, "TRANSFORMERS_OFFLINE", "1");
  auto voice = std::make_shared<SecondVoice>();
  // The handlers capture `ready` and `waiting`, not `voice`. They therefore do not keep the voice
  // alive, and what they touch still exists if they run after it is gone.
  auto started = start_line_process(
      io, command,
      [ready = voice->ready, waiting = voice->waiting](json::value line) {
        kokoro_line(ready, waiting, std::move(line));
      },
      [ready = voice->ready, waiting = voice->waiting](const std::string&) { kokoro_close(ready, waiting); });
  if (!started) return fail(started.error());
  voice->process = std::move(*started);
  return voice;
}

}  // namespace

std::optional<fs::path> find_kokoro_python() {
  const char* home = std::getenv("HOME");
  // A relative HOME is no place: it would mean the working folder.
  if (!home || *home != '/') return std::nullopt;
  const fs::path environment = fs::path(home) / ".local" / "share" / "corvella" / "kokoro";
  const fs::path python = environment / "bin" / "python3";
  // With an error code, a path that can't be looked at counts as not found instead of throwing.
  std::error_code ec;
  if (!fs::is_regular_file(python, ec) || !has_site_package(environment, "kokoro")) return std::nullopt;
  return python;
}

void start_kokoro(SpeechState& state, asio::io_context& io, bool wanted) {
  // Must be declared before the guard: locals are destroyed in reverse order, so the old voice,
  // and perhaps its process, ends after the unlock.
  std::shared_ptr<SecondVoice> old;  // let go once the lock is released
  std::lock_guard hold(state.second_voice_lock);
  if (!wanted) {
    old = std::move(state.second_voice);
    return;
  }
  // `ready` is not looked at, so a process that is still loading its model is kept and not started
  // a second time.
  if (state.second_voice && state.second_voice->process && !state.second_voice->process->closed()) return;
  // The move leaves the slot null, which is how it stays if the start below fails.
  old = std::move(state.second_voice);
  auto started = start_process(io);
  if (!started) {
    report(started.error());
    return;
  }
  state.second_voice = std::move(*started);
}

// The returned reference keeps the process alive while the caller uses it, even if start_kokoro
// empties the slot meanwhile.
std::shared_ptr<SecondVoice> ready_second_voice(SpeechState& state) {
  std::lock_guard hold(state.second_voice_lock);
  const auto& voice = state.second_voice;
  if (!voice || !voice->ready->load() || !voice->process || voice->process->closed()) return nullptr;
  return voice;
}

Result<VoiceSound> kokoro_answer_sound(const json::value& answer) {
  auto pcm = text_member(answer, "pcm");
  if (!pcm) return fail("The Kokoro voice failed");
  auto bytes = base64_decode(*pcm);
  if (!bytes) return fail("The Kokoro voice's sound is not base64");
  // One sample takes two bytes. A single odd byte at the end is ignored: 5 bytes give 2 samples.
  if (bytes->size() < 2) return fail("The Kokoro voice made no sound");
  VoiceSound sound;
  sound.samples.reserve(bytes->size() / 2);
  for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
    // Goes through unsigned bytes so that no sign bits spread into the other half. Bytes 0x34 0x12
    // give 0x1234, which is 4660, and 0xFF 0xFF give -1.
    auto low = static_cast<std::uint8_t>((*bytes)[i]);
    auto high = static_cast<std::uint8_t>((*bytes)[i + 1]);
    sound.samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8))));
  }
  if (const json::value* words = member(answer, "words"); words && words->is_array())
    for (const auto& word : words->as_array()) {
      // A malformed pair is skipped and costs its own mark, not the sound.
      if (!word.is_array() || word.as_array().size() < 2) continue;
      auto pos = whole_number(word.as_array()[0]);
      auto ms = whole_number(word.as_array()[1]);
      if (pos && ms) sound.marks.push_back({*pos, static_cast<std::uint32_t>(*ms)});
    }
  // Stays in place when `rate` is missing or not a whole number, or is 0 once cut to 32 bits, as
  // 4294967296 would be.
  sound.rate = default_rate;
  // A rate of 0 would make every line last for ever.
  if (const json::value* rate = member(answer, "rate"))
    if (auto r = whole_number(*rate); r && static_cast<std::uint32_t>(*r) != 0) sound.rate = static_cast<std::uint32_t>(*r);
  return sound;
}

Result<VoiceSound> kokoro_sound(SecondVoice& voice, std::string_view text) {
  if (!voice.process) return fail("The Kokoro voice took too long");
  const std::uint64_t id = voice.next_id.fetch_add(1);
  auto reply = std::make_shared<KokoroReply>();
  {
    // Filed before the request is sent; otherwise a quick answer would find no entry and be
    // dropped.
    std::lock_guard hold(voice.waiting->lock);
    voice.waiting->replies.emplace(id, reply);
  }
  json::object request;
  request["id"] = id;
  request["text"] = text;
  send_line(*voice.process, request);
  std::optional<json::value> answer;
  {
    std::unique_lock hold(reply->lock);
    // The condition covers an answer that came before the wait began, as well as wake-ups without
    // cause. This blocks the calling thread for up to the voice's limit.
    reply->changed.wait_for(hold, voice.limit, [&] { return reply->done; });
    // Copied under the reply's lock. It is empty both after a timeout and after the process
    // closed, so both give the same error below.
    answer = reply->line;
  }
  {
    // A late answer then finds no request and is dropped.
    std::lock_guard hold(voice.waiting->lock);
    voice.waiting->replies.erase(id);
  }
  if (!answer) return fail("The Kokoro voice took too long");
  return kokoro_answer_sound(*answer);
}

void wake_second_voice(SpeechState& state) {
  auto voice = ready_second_voice(state);
  // Carries no id, and nothing is filed or waited for. The slot's lock is already released when
  // the line is sent.
  if (voice) send_line(*voice->process, {{"wake", true}});
}

}  // namespace corvella::voice
