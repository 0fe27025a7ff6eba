/*
 * Speaks queued lines one after another on a single detached thread, which owns the speakers and
 * makes each line's sound just before playing it. Callers only touch the shared SpeechState: they
 * add lines to the queue, wake the thread and start it if need be. A hush empties the queue and
 * raises `cut_count`; the line in hand compares that count with the one it was taken at and stops
 * when they differ. With no voice, or while hidden, a line is not played but waited out for its
 * length and recorded.
 */
#include "voice/speech.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/speakers.h"
#include "util/text.h"
#include "voice/kokoro.h"
#include "voice/voice.h"

namespace corvella::voice {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A character above U+FFFF counts as two units, its surrogate pair, so an "a" followed by one
// emoji makes 3.
std::uint64_t utf16_length(std::string_view text) {
  std::uint64_t units = 0;
  for (std::size_t i = 0; i < text.size();) units += next_char(text, i) > 0xFFFF ? 2 : 1;
  return units;
}

std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
  return to > from ? static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(to - from).count())
                   : 0;
}

std::uint64_t wall_clock_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// The index returned lets the caller complete the record once the line has ended.
std::size_t append_spoken(SpeechState& state, json::object record) {
  std::lock_guard hold(state.spoken_lock);
  state.spoken.emplace_back(std::move(record));
  return state.spoken.size() - 1;
}

void report_progress(SpeechState& state, const SpeechLine& line, const SpeechReport& report) {
  if (line.kind == 0) return;
  std::shared_ptr<const ProgressCallback> callback;
  {
    // Only the pointer is copied under the lock. The callback runs without it, and the copy keeps
    // it alive even if another one is set meanwhile.
    std::lock_guard hold(state.progress_lock);
    callback = state.progress;
  }
  if (callback && *callback) (*callback)(report);
}

using Speakers = std::unique_ptr<platform::SpeakerOutput>;

// One line, taken off the queue at generation `generation` of the cut count.
void speak_line(SpeechState& state, const SpeechLine& line, std::uint64_t generation,
                const Result<MakeSound>& voice, Speakers& speakers) {
  VoiceSound sound;
  std::string voice_name = "none";
  if (!state.no_voice) {
    // A Buzz line is the second voice's while it is ready; on any failure of it the system voice speaks.
    if (line.kind != 0)
      if (auto second = ready_second_voice(state))
        if (auto made = kokoro_sound(*second, line.text)) {
          sound = std::move(*made);
          voice_name = "kokoro";
        }
    // Still "none" means that the second voice was not asked, was not ready or failed, so one
    // check covers all three.
    if (voice_name == "none") {
      Result<VoiceSound> made = voice ? (*voice)(line.text) : fail(voice.error());
      if (!made) {
        append_spoken(state, json::object{{"text", line.text}, {"error", made.error()}});
        return;
      }
      sound = std::move(*made);
      voice_name = "windows";
    }
  }
  // Making the sound can take a while; a line hushed in that time ends here, before it opens
  // speakers, leaves a record or reports a start.
  if (state.cut_count.load() != generation) return;

  // Cuts the silence behind a Buzz line: 0.15 s stay after the last sample louder than 250, which
  // is 3,600 samples at 24,000 a second. The min keeps the resize from ever lengthening the sound.
  if (line.kind != 0 && !sound.samples.empty()) {
    std::size_t last = 0;
    for (std::size_t i = sound.samples.size(); i-- > 0;)
      if (std::abs(static_cast<int>(sound.samples[i])) > 250) {
        last = i;
        break;
      }
    sound.samples.resize(
        std::min<std::size_t>(last + 3 * static_cast<std::size_t>(sound.rate) / 20, sound.samples.size()));
  }

  // Without a voice the length is estimated from the text: 20 characters give 350 + 62 * 20 =
  // 1,590 ms, while 10 would give 970 and are raised to 1,000. Otherwise it is the length of the
  // sound after the cut above.
  std::uint32_t ms =
      state.no_voice
          ? static_cast<std::uint32_t>(std::max<std::uint64_t>(1000, 350 + 62 * char_count(line.text)))
          : static_cast<std::uint32_t>(sound.samples.size() * 1000 / std::max<std::uint32_t>(sound.rate, 1));
  // Read once, so that a line that began as timed or played stays so to its end, even if `hidden`
  // changes meanwhile.
  const bool timed = state.no_voice || state.hidden.load();
  if (!timed && (!speakers || speakers->broken())) {
    // The broken output is let go before a new one is opened.
    speakers.reset();
    auto opened = platform::open_speakers();
    if (!opened) {
      append_spoken(state, json::object{{"error", opened.error()}});
      return;
    }
    speakers = std::move(*opened);
  }

  const auto start = Clock::now();
  std::size_t place = 0;
  if (timed) {
    place = append_spoken(state, json::object{{"text", line.text},
                                              {"ms", ms},
                                              {"played", 0},
                                              {"cut", false},
                                              {"at", wall_clock_ms()},
                                              {"voice", voice_name},
                                              {"buzz", line.kind != 0},
                                              {"firstMs", ms_between(line.queued_at, start)}});
  } else {
    // Resampled before the ring's lock is taken, so that the lock is held only while the samples
    // are copied in.
    auto played = platform::resample_linear(sound.samples, sound.rate, speakers->rate);
    std::lock_guard hold(speakers->ring->lock);
    for (auto s : played) speakers->ring->samples.push_back(static_cast<float>(s) / 32768.0f);
  }

  report_progress(state, line, SpeechStart{line.id, line.text, word_times(line.text, sound.marks, ms), ms});

  // Looks every 10 ms whether the line was cut, has had its time, or has left the ring empty. The
  // ring's lock is released before each sleep.
  while (state.cut_count.load() == generation) {
    if (timed) {
      if (ms_between(start, Clock::now()) >= ms) break;
    } else {
      if (speakers->broken()) break;
      std::lock_guard hold(speakers->ring->lock);
      if (speakers->ring->samples.empty()) break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  // Taken once, so that the emptying of the ring, the record and the end report all tell the same
  // outcome.
  const bool cut = state.cut_count.load() != generation;
  if (!timed && cut && !speakers->broken()) {
    {
      std::lock_guard hold(speakers->ring->lock);
      speakers->ring->samples.clear();
    }
    speakers->flush();
  }
  if (timed) {
    std::lock_guard hold(state.spoken_lock);
    // The list's lock was free while the line ran, so the index is checked again before the record
    // is touched.
    if (place < state.spoken.size() && state.spoken[place].is_object()) {
      auto& record = state.spoken[place].as_object();
      record["played"] = ms_between(start, Clock::now());
      record["cut"] = cut;
    }
  }
  report_progress(state, line, SpeechEnd{line.id, cut});
}

// The thread's own copies of both arguments live as long as it runs.
[[noreturn]] void speak_loop(const std::shared_ptr<SpeechState>& state, const StartVoice& start_voice) {
  // Started once, on this thread. A failure is kept in the Result and goes into the record of each
  // line that needs this voice; it is not tried again.
  const Result<MakeSound> voice = state->no_voice ? Result<MakeSound>(fail("No voice")) : start_voice();
  Speakers speakers;
  while (true) {
    std::unique_lock hold(state->queue_lock);
    if (!state->queue.empty()) {
      SpeechLine line = std::move(state->queue.front());
      state->queue.pop_front();
      state->playing = true;
      // Read under the lock that a hush holds while it raises the count and empties the queue. So
      // a hush either removes the line before it is taken or makes its generation stale, and lines
      // queued after the hush are not cut by it.
      const std::uint64_t generation = state->cut_count.load();
      hold.unlock();
      speak_line(*state, line, generation, voice, speakers);
      hold.lock();
      const bool none_behind = state->queue.empty();
      hold.unlock();
      // Only the end of the last waiting line counts as an end of speech; the gap between two
      // lines does not. The time is stored before `playing` goes false, so whoever sees that finds
      // it up to date.
      if (none_behind) {
        std::lock_guard end(state->last_end_lock);
        state->last_end = Clock::now();
      }
      state->playing = false;
      continue;
    }
    // Reached only with an empty queue: a waiting line opens the speakers by itself. The exchange
    // uses up the request even when they are open already, and a failed opening is left for the
    // next line to try again.
    if (state->warm_up.exchange(false) && (!speakers || speakers->broken())) {
      hold.unlock();
      speakers.reset();
      if (auto opened = platform::open_speakers()) speakers = std::move(*opened);
      continue;
    }
    // After 3 s without a signal or a line the speakers are closed; the next line or warm-up opens
    // them anew.
    if (state->queue_signal.wait_for(hold, milliseconds(3000)) == std::cv_status::timeout &&
        state->queue.empty()) {
      hold.unlock();
      speakers.reset();
    }
  }
}

}  // namespace

Result<MakeSound> start_system_voice() {
  auto started = platform::start_windows_voice();
  if (!started) return fail(started.error());
  // The started voice is kept inside the function returned, so each line uses the same one.
  return MakeSound(
      [voice = *started](std::string_view text) { return platform::windows_sound(voice, text); });
}

Result<void> ensure_speaker_thread(const std::shared_ptr<SpeechState>& state) {
  return ensure_speaker_thread(state, start_system_voice);
}

Result<void> ensure_speaker_thread(const std::shared_ptr<SpeechState>& state, StartVoice voice) {
  // The exchange lets only one caller start the thread; the others return at once. A failed start
  // sets the flag back.
  if (state->thread_started.exchange(true)) return {};
  try {
    // Detached because the loop never returns, so there would be nothing to join.
    std::thread(speak_loop, state, std::move(voice)).detach();
  } catch (const std::system_error&) {
    // Nobody would ever speak what waits: it goes, and the next line tries again.
    {
      std::lock_guard hold(state->queue_lock);
      state->queue.clear();
    }
    state->thread_started = false;
    return fail(no_speaker_thread_text);
  }
  return {};
}

Result<void> queue_speech(const std::shared_ptr<SpeechState>& state, std::string_view text, std::uint8_t kind) {
  std::string_view line = trim_white_space(text);
  if (line.empty()) return {};
  {
    std::lock_guard hold(state->queue_lock);
    // A new Buzz line replaces the waiting ones of kind 1, while other kinds keep their place:
    // with 0, 1, 2 waiting, a new 1 leaves 0, 2, 1. The line being spoken has left the queue and
    // is not affected.
    if (kind != 0) std::erase_if(state->queue, [](const SpeechLine& waiting) { return waiting.kind == 1; });
    state->queue.push_back({std::string(line), Clock::now(), state->line_count.fetch_add(1) + 1, kind});
  }
  state->queue_signal.notify_all();
  // Comes after the line is queued, so that a failed start clears this line too and it is not
  // spoken later by surprise.
  return ensure_speaker_thread(state);
}

bool speech_playing(SpeechState& state) {
  if (state.playing.load()) return true;
  std::lock_guard hold(state.queue_lock);
  // A waiting line counts as well, for instance while the thread is still starting its voice.
  return !state.queue.empty();
}

void hush_speech(SpeechState& state) {
  {
    std::lock_guard hold(state.queue_lock);
    // Stops the line being spoken, which polls this count. With none in hand it changes nothing,
    // since the next line takes the new count as its own.
    state.cut_count.fetch_add(1);
    state.queue.clear();
  }
  state.queue_signal.notify_all();
}

std::optional<std::chrono::steady_clock::time_point> last_speech_end(SpeechState& state) {
  std::lock_guard hold(state.last_end_lock);
  return state.last_end;
}

std::vector<json::value> spoken_records(SpeechState& state) {
  std::lock_guard hold(state.spoken_lock);
  return state.spoken;
}

void request_warm_up(const std::shared_ptr<SpeechState>& state) {
  // While hidden, lines are timed and use no speakers, so there is nothing to warm up.
  if (state->hidden.load()) return;
  state->warm_up = true;
  state->queue_signal.notify_all();
  ensure_speaker_thread(state);
}

void set_progress_callback(SpeechState& state, ProgressCallback callback) {
  auto held = std::make_shared<const ProgressCallback>(std::move(callback));
  std::lock_guard hold(state.progress_lock);
  state.progress = std::move(held);
}

// Gives each word its start in the sound. A word with a mark in its range takes the mark's time,
// at most `ms`; the words between two timed ones share the span by their length. "Hi there you"
// with no marks and 1,200 ms has weights 4, 7 and 5, so the words start at 0, 300 and 825.
std::vector<SpokenWord> word_times(std::string_view text, const std::vector<WordMark>& marks,
                                   std::uint32_t ms) {
  struct Word {
    std::string_view text;
    std::uint64_t from, to;  // UTF-16 range
    std::optional<std::uint64_t> at;
  };
  std::vector<Word> words;
  auto add = [&](std::string_view piece, std::uint64_t from) {
    std::string_view word = trim_white_space(piece);
    if (!word.empty()) words.push_back({word, from, from + utf16_length(piece), std::nullopt});
  };
  std::size_t start = 0;
  std::uint64_t units = 0, piece_from = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_char(text, i);
    units += c > 0xFFFF ? 2 : 1;
    if (is_white_space(c)) {
      // The white space that ends a word belongs to its range: "Hi you" gives 0 to 3 and 3 to 6.
      // Pieces of white space alone are left out, but their units still count.
      add(text.substr(start, i - start), piece_from);
      start = i;
      piece_from = units;
    }
  }
  if (start < text.size()) add(text.substr(start), piece_from);

  for (auto& w : words)
    for (const auto& m : marks)
      if (m.pos >= w.from && m.pos < w.to) {
        w.at = std::min<std::uint64_t>(m.ms, ms);
        break;
      }
  // Gives the first word a time in any case; the loop below relies on `words[a]` having one at
  // each round.
  if (!words.empty() && !words.front().at) words.front().at = 0;
  for (std::size_t a = 0; a < words.size();) {
    std::size_t b = a + 1;
    while (b < words.size() && !words[b].at) ++b;
    const std::uint64_t from = *words[a].at;
    const std::uint64_t to = b < words.size() ? *words[b].at : ms;
    // Marks can run backwards; the span is then 0 and the words between share the earlier word's
    // time, with no unsigned wrap.
    const std::uint64_t span = to > from ? to - from : 0;
    std::uint64_t total = 0;
    // The 2 added to each word's length stands for the gap around it and keeps short words from
    // getting almost no time.
    for (std::size_t k = a; k < b; ++k) total += char_count(words[k].text) + 2;
    std::uint64_t before = 0;
    for (std::size_t k = a; k < b; ++k) {
      if (k > a) words[k].at = from + span * before / total;
      before += char_count(words[k].text) + 2;
    }
    a = b;
  }
  std::vector<SpokenWord> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back({std::string(w.text), static_cast<std::uint32_t>(*w.at)});
  return out;
}

// Kind 0 is an ordinary line: it pushes no waiting line out and sends no progress reports.
Result<json::value> voice_say(Context& ctx) {
  queue_speech(ctx.state<listen::Mode>()->speaker, ctx.text("text"), 0);
  return json::value(nullptr);
}

Result<json::value> voice_speaking(Context& ctx) {
  return json::value(speech_playing(*ctx.state<listen::Mode>()->speaker));
}

Result<json::value> voice_hush(Context& ctx) {
  hush_speech(*ctx.state<listen::Mode>()->speaker);
  return json::value(nullptr);
}

}  // namespace corvella::voice
