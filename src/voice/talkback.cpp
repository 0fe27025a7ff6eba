/*
 * Decides which of Buzz's words are spoken or captioned, and when. Text passes a privacy check, is
 * shortened, is compared with what was said last, and then goes to the shared speaker or, with
 * talk off, to a silent one that only yields captions. The speaker's reports come back as captions
 * and as the speaking flag, which also keeps a watch for a double press of Escape alive. Lines
 * that arrive while the user talks wait on a timer, and a generation number, raised by every cut,
 * tells a waiting line that it is stale. Locks are released before hooks or speakers are called.
 */
#include "voice/talkback.h"

#include <glib.h>
#include <re2/re2.h>

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <variant>

#include "core/app_state.h"
#include "core/application.h"
#include "core/commands.h"
#include "platform/x11_keys.h"
#include "screen/state.h"
#include "store/settings.h"
#include "util/text.h"
#include "voice/kokoro.h"
#include "voice/speech_text.h"

namespace corvella::voice {

namespace {

using Clock = std::chrono::steady_clock;

// The secret words of the privacy check, without capturing groups.
constexpr std::string_view secret_words =
    "password|passwort|passcode|passphrase|pass phrase|pwd|pin|otp|cvv|cvc|2fa|(?:seed|recovery) (?:phrase|words)|"
    "(?:api|secret|private|access|licen[cs]e|security) key|token|secret";

// The words that may follow "the password is" without giving its value away.
constexpr std::string_view ordinary_words[] = {
    "wrong", "incorrect", "not",   "needed",   "required", "missing", "saved",   "hidden", "empty",    "too",
    "correct", "set",     "in",    "on",       "under",    "at",      "there",   "here",   "ready",    "off",
    "asked", "a",         "the",   "your",     "already",  "still",   "now",     "invalid", "expired", "optional",
    "filled", "open",     "stored", "being",   "next",     "gone",    "what",    "where",  "good",     "no"};

// The key-like tokens, and card numbers.
const RE2& key_tokens() {
  static const RE2 pattern(
      R"(\b(?:sk|pk|rk)[-_][A-Za-z0-9_-]{6,}|\bgh[pousr]_\w{6,}|\bgithub_pat_|\bxox[abposr]-|\b(?:AKIA|ASIA)[A-Z0-9]{8,}|\bAIza[\w-]{8,}|\beyJ[\w-]{8,}|BEGIN (?:[A-Z]+ )*PRIVATE KEY)"
      // a card number: 13 to 19 digits, each with one space or dash after it or none
      R"(|(?:\d[ -]?){13,19})");
  return pattern;
}


// Captures the word that follows a secret word and "is", "are", "was", ":" or "=", with at most 40
// characters and no sentence end between: "The password for the site is blue42" gives "blue42".
// line_is_private then compares the capture with ordinary_words.
const RE2& secret_value() {
  static const RE2 pattern("(?i)\\b(?:" + std::string(secret_words) +
                           ")s?\\b[^.!?:=]{0,40}?(?:\\bis\\b|\\bare\\b|\\bwas\\b|:|=)\\s*[\"'“‘]?([^\\s\"'”’,;.!?]+)");
  return pattern;
}

// Adds "code" and "key", which are too common to make a line private alone; line_is_private also
// asks for a short number or a mixed word.
const RE2& secret_or_code_word() {
  static const RE2 pattern("(?i)\\b(?:" + std::string(secret_words) + "|codes?|key)\\b");
  return pattern;
}

// Matches 3 to 8 digits, with one space or dash allowed after the third, as in "482 913".
const RE2& short_code() {
  static const RE2 pattern(R"(\b\d{3}[ -]?\d{1,5}\b|\b\d{3,8}\b)");
  return pattern;
}

bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool letter(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || g_unichar_isalpha(static_cast<gunichar>(c));
}
// Wider than ascii_digit: digits of other scripts, letter-like numerals and fractions count too.
bool numeric(char32_t c) {
  if (ascii_digit(c)) return true;
  switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// The results are views into text, so text must outlive them. Runs of white space, also at either
// end, give no empty words.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < text.size()) {
    const std::size_t at = i;
    const auto byte = static_cast<unsigned char>(text[i]);
    // Plain ASCII is most of every line: only other characters are decoded.
    bool white = false;
    if (byte < 0x80) {
      white = is_white_space(byte);
      ++i;
    } else {
      white = is_white_space(next_char(text, i));
    }
    if (white && in_word) out.push_back(text.substr(start, at - start));
    if (!white && !in_word) start = at;
    in_word = !white;
  }
  if (in_word) out.push_back(text.substr(start));
  return out;
}

bool has_ascii_digit(std::string_view word) {
  return std::ranges::any_of(word, [](char c) { return c >= '0' && c <= '9'; });
}
bool is_ascii(std::string_view word) {
  return std::ranges::all_of(word, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A word with an ASCII digit and a letter, longer than 4 bytes.
bool mixed_word(std::string_view word) {
  if (word.size() <= 4 || !has_ascii_digit(word)) return false;
  bool digit = false, alpha = false;
  for (std::size_t i = 0; i < word.size();) {
    const char32_t c = next_char(word, i);
    digit |= ascii_digit(c);
    alpha |= letter(c);
  }
  return digit && alpha;
}

// A word of at least 10 bytes whose letters and digits change between digit and non-digit 3 times.
bool scrambled_word(std::string_view word) {
  // An ASCII word without a digit can never pass, so it leaves early; a word with other characters
  // is scanned, since its digits may not be ASCII.
  if (word.size() < 10 || (is_ascii(word) && !has_ascii_digit(word))) return false;
  bool digit = false, alpha = false;
  int changes = 0;
  std::optional<bool> last;
  for (std::size_t i = 0; i < word.size();) {
    const char32_t c = next_char(word, i);
    const bool is_digit = numeric(c), is_letter = letter(c);
    // Punctuation neither counts nor resets the run: "ab12-cd34ef" changes four times and passes,
    // while "release2024" changes once and does not.
    if (!is_digit && !is_letter) continue;
    digit |= is_digit;
    alpha |= is_letter;
    if (last && *last != is_digit) ++changes;
    last = is_digit;
  }
  return digit && alpha && changes >= 3;
}

// Broken UTF-8 is repaired first, so lower_text gets valid text only.
std::string lower(std::string_view text) { return lower_text(is_valid_utf8(text) ? std::string(text) : lossy_utf8(text)); }

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += ' ';
    out += l;
  }
  return out;
}

std::string join_words(const std::vector<std::string_view>& words, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n && i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

// The caller must hold talk.lock, since both fields are read under it.
bool quiet_now(const TalkState& talk) { return talk.user_talking || (talk.quiet_until && *talk.quiet_until > Clock::now()); }

// Null before start_talk_back has run and again once the application is gone, so every caller must
// cope with null.
std::shared_ptr<Application> app_of(TalkState& talk) {
  std::lock_guard hold(talk.app_lock);
  return talk.app.lock();
}

std::shared_ptr<SpeechState> shared_speaker(const std::shared_ptr<Application>& app) {
  auto mode = app ? app->state<listen::Mode>() : nullptr;
  return mode ? mode->speaker : nullptr;
}

// Returns a copy, so that a hook runs without hooks_lock held and may itself set new hooks.
TalkBarHooks bar_hooks(TalkState& talk) {
  std::lock_guard hold(talk.hooks_lock);
  return talk.bar;
}

// The callback holds the record weakly. The record owns the silent speaker and that speaker owns
// its callback, so a strong pointer would form a ring that is never freed. A report that comes
// after the record is gone is dropped.
ProgressCallback captions_of(const std::weak_ptr<TalkState>& weak, bool heard) {
  return [weak, heard](const SpeechReport& report) {
    if (auto talk = weak.lock()) caption_from_report(*talk, report, heard);
  };
}

// The watch's thread, with a connection to the X display of its own; where none opens, the watch ends
// before its first look.
void start_escape_watch(TalkState& talk) {
  if (std::getenv("CORVELLA_HIDDEN") != nullptr) return;
  std::lock_guard hold(talk.watch_lock);
  // A call that arrives on the watch's own thread must leave here, because a thread cannot join
  // itself.
  if (talk.watch_thread.get_id() == std::this_thread::get_id()) return;
  // The exchange lets just one caller start a watch; the others find the flag set and leave.
  if (talk.watch_quit.load() || talk.escape_watch_running.exchange(true)) return;
  // The last watch has passed its end already: this join waits for its last few instructions only.
  if (talk.watch_thread.joinable()) talk.watch_thread.join();
  try {
    // The thread gets a plain pointer, since a shared one would keep the record alive for as long
    // as the watch runs.
    talk.watch_thread = std::thread([t = &talk] {
      pthread_setname_np(pthread_self(), "escape watch");
      auto key = platform::EscapeKey::open();
      if (!key) {
        t->escape_watch_running = false;
        return;
      }
      // Blocks until the watch ends, so the reference to key stays good.
      escape_watch(*t, [&key] { return key->down(); });
    });
  } catch (const std::system_error&) {
    talk.escape_watch_running = false;  // no watch this time; the next heard line tries again
  }
}

json::value caption_record(const SpeechReport& report) {
  if (const auto* end = std::get_if<SpeechEnd>(&report))
    return json::object{{"id", end->id}, {"end", true}, {"cut", end->cut}};
  const auto& start = std::get<SpeechStart>(report);
  json::array words;
  words.reserve(start.words.size());
  // Each word becomes a pair of the word and its milliseconds, such as ["there", 320].
  for (const auto& w : start.words) words.emplace_back(json::array{json::value(w.word), json::value(w.at)});
  return json::object{{"id", start.id}, {"text", start.text}, {"words", std::move(words)}, {"ms", start.ms}};
}

// The first step's words when the caller has none: the verb phrase, acting or rehearsed, and the target.
std::string step_words(const screen::ScreenStep& step, bool acting) {
  std::string_view gerund, plain, target;
  // A blank name leaves gerund empty, so a click on something unnamed yields no words at all.
  const auto click_name = [&](std::string_view name) {
    target = trim_white_space(name);
    if (!target.empty()) gerund = "Clicking", plain = "click";
  };
  if (const auto* click = std::get_if<screen::step::Click>(&step)) {
    click_name(click->name);
  } else if (const auto* twice = std::get_if<screen::step::Double>(&step)) {
    click_name(twice->name);
  } else if (std::holds_alternative<screen::step::Scroll>(step)) {
    gerund = "Scrolling", plain = "scroll";
  } else if (std::holds_alternative<screen::step::Type>(step)) {
    gerund = "Typing it in", plain = "type it in";
  } else if (const auto* open = std::get_if<screen::step::Open>(&step)) {
    // An address would be tedious to hear, so only "the page" is said; any other target is named,
    // as in "Opening Notes".
    if (open->target.find("://") != std::string::npos) {
      gerund = "Opening the page", plain = "open the page";
    } else {
      gerund = "Opening", plain = "open", target = open->target;
    }
  }
  if (gerund.empty()) return {};
  std::string verb = acting ? std::string(gerund) : "I would " + std::string(plain);
  // The trim removes the space left behind the verb when there is no target.
  return std::string(trim_white_space(verb + " " + std::string(target)));
}

// One look of a held line's wait, then the next on the runtime's clock, so that a quit meanwhile cancels
// the wait instead of leaving a sleeping thread that wakes to records already gone.
void wait_for_quiet(const std::weak_ptr<TalkState>& weak, const std::shared_ptr<boost::asio::steady_timer>& timer,
                    std::vector<std::string> lines, std::uint64_t generation, int kind, int looks_left) {
  // The handler holds its own timer, which keeps the timer alive until the look is done.
  timer->async_wait([weak, timer, lines = std::move(lines), generation, kind, looks_left](const boost::system::error_code& ec) mutable {
    auto talk = weak.lock();
    if (ec || !talk) return;
    std::uint64_t now = 0;
    bool quiet = false;
    {
      std::lock_guard hold(talk->lock);
      now = talk->line_generation;
      quiet = quiet_now(*talk);
    }
    // The line was cut, or the user said something, after it began to wait; it must not be spoken
    // now.
    if (now != generation) return;
    // Runs after the lock is released, because queue_talk_lines takes talk->lock again through
    // talk_on.
    if (!quiet) return queue_talk_lines(*talk, lines, kind);
    // The last look drops the line: with wait_looks at 3 there are looks after one, two and three
    // wait steps, and then none.
    if (looks_left <= 1) return;
    timer->expires_after(talk->wait_step);
    wait_for_quiet(weak, timer, std::move(lines), generation, kind, looks_left - 1);
  });
}

}  // namespace

// Two texts with the same key count as the same line: "Opening: Notes!" and "opening notes" both
// give "openingnotes". Text without letters or digits gives an empty key.
std::string comparison_key(std::string_view text) {
  std::string out;
  // The ASCII path gives the same result as the general one below, without decoding.
  if (is_ascii(text)) {
    for (char c : text) {
      const char low = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      if ((low >= 'a' && low <= 'z') || (low >= '0' && low <= '9')) out += low;
    }
    return out;
  }
  const std::string low = lower(text);
  for (std::size_t i = 0; i < low.size();) {
    const char32_t c = next_char(low, i);
    if (letter(c) || numeric(c)) append_utf8(out, c);
  }
  return out;
}

// True when any one check finds a secret. The entries of typed must already be lower case, as
// progress_words stores them, because they are searched for in the lowered text.
bool line_is_private(std::string_view text, const std::vector<std::string>& typed) {
  if (!typed.empty()) {
    const std::string low = lower(text);
    for (const auto& t : typed)
      if (!t.empty() && low.find(t) != std::string::npos) return true;
  }
  if (RE2::PartialMatch(text, key_tokens())) return true;
  re2::StringPiece rest(text.data(), text.size());
  std::string value;
  // Goes on past harmless mentions: in "the password is wrong, the token is blue42" the first
  // capture is an ordinary word and the second makes the line private.
  while (RE2::FindAndConsume(&rest, secret_value(), &value)) {
    const std::string low = lower(value);
    if (std::ranges::find(ordinary_words, std::string_view(low)) == std::end(ordinary_words)) return true;
  }
  const auto words = words_of(text);
  if (RE2::PartialMatch(text, secret_or_code_word()) &&
      (RE2::PartialMatch(text, short_code()) || std::ranges::any_of(words, mixed_word)))
    return true;
  // Needs no secret word nearby, so a bare key pasted into a sentence is caught here.
  return std::ranges::any_of(words, scrambled_word);
}

std::vector<std::string> talk_lines(std::string_view text, int kind, const std::vector<std::string>& typed) {
  const std::string speech = speech_text(text, true);
  // Plain text comes out of the speech steps unchanged: one look is enough then.
  if (line_is_private(speech, typed) || (speech != text && line_is_private(text, typed))) {
    // A private progress line is simply skipped; any other line is replaced as a whole by
    // private_line, so that none of its words are heard.
    if (kind == 1) return {};
    return {std::string(private_line)};
  }
  const auto pieces = speech_pieces(speech, true).pieces;
  std::vector<std::string> lines;
  if (kind == 1) {
    const std::string whole = join(pieces);
    const auto words = words_of(whole);
    // A progress line has at most 18 words: the whole text if it fits, else its first sentence,
    // else its first 18 words. With 19 words or more there is at least one piece, so front() is
    // valid.
    if (words.size() < 19) {
      if (!whole.empty()) lines.push_back(whole);
    } else if (words_of(pieces.front()).size() < 19) {
      lines.push_back(pieces.front());
    } else {
      lines.push_back(join_words(words, 18));
    }
    return lines;
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    total += words_of(pieces[i]).size();
    // The first piece is spoken whatever its length; later ones only while the total stays at 70
    // words or less. Pieces of 40, 25 and 10 words make 40, 65 and 75, so two are spoken and
    // rest_in_chat_line replaces the third.
    if (i > 0 && total >= 71) {
      lines.emplace_back(rest_in_chat_line);
      break;
    }
    lines.push_back(pieces[i]);
  }
  return lines;
}

void start_talk_back(const std::shared_ptr<TalkState>& talk, const std::shared_ptr<Application>& app, Store& store) {
  {
    std::lock_guard hold(talk->app_lock);
    talk->app = app;
  }
  // The store is read before talk->lock is taken, so no one waits for the lock meanwhile.
  auto settings = read_talk_back_settings(store);
  {
    std::lock_guard hold(talk->lock);
    talk->settings = settings;
  }
  // Both callbacks below may outlive the record, so they hold it weakly and do nothing once it is
  // gone.
  std::weak_ptr<TalkState> weak = talk;
  if (auto speaker = shared_speaker(app)) set_progress_callback(*speaker, talk_progress_callback(weak));
  screen::set_talk_cut([weak] {
    if (auto held = weak.lock()) cut_talk(*held);
  });
}

void set_talk_bar_hooks(TalkState& talk, TalkBarHooks hooks) {
  std::lock_guard hold(talk.hooks_lock);
  talk.bar = std::move(hooks);
}

ProgressCallback talk_progress_callback(const std::weak_ptr<TalkState>& talk) { return captions_of(talk, true); }
// Unlike the shared speaker's reports, these do not count as heard: they update the caption but
// neither set speaking nor start the Escape watch.
ProgressCallback silent_progress_callback(const std::weak_ptr<TalkState>& talk) { return captions_of(talk, false); }

void caption_from_report(TalkState& talk, const SpeechReport& report, bool heard) {
  json::value caption = caption_record(report);
  const auto* start = std::get_if<SpeechStart>(&report);
  {
    std::lock_guard hold(talk.lock);
    talk.speaking = start != nullptr && heard;
    // The key stays after the line ends, so talk_back can still recognise a repeat of the last
    // line shown.
    if (start) talk.caption_key = comparison_key(start->text);
    talk.caption = caption;
  }
  if (start && heard) start_escape_watch(talk);
  // The hook is called outside talk.lock, so it may ask this record for its state.
  if (auto send = bar_hooks(talk).caption) send(caption);
}

// Looks at the key about every 30 ms and acts on two presses within a second. It returns once
// nothing has been spoken or run for 20 looks, about 600 ms, or when watch_quit is set.
void escape_watch(TalkState& talk, const std::function<bool()>& escape_down) {
  std::optional<Clock::time_point> pressed;
  bool was_down = false;
  for (;;) {
    int quiet = 0;
    while (true) {
      const bool down = escape_down();
      // Only the change from up to down counts, so a key held down is one press.
      if (down && !was_down) {
        const auto now = Clock::now();
        if (pressed && now - *pressed <= std::chrono::milliseconds(1000)) {
          cut_talk(talk);
          std::function<void()> stop;
          {
            std::lock_guard hold(talk.stop_lock);
            // Copied under stop_lock and called outside it, since stop_all may lead back to
            // hold_escape_watch, which takes the same lock.
            stop = talk.stop_all;
          }
          if (stop) stop();
          // A third quick press starts a new pair instead of stopping everything again.
          pressed.reset();
        } else {
          pressed = now;
        }
      }
      was_down = down;
      quiet = talk_speaking(talk) || talk.buzz_busy.load() ? 0 : quiet + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      if (quiet > 19 || talk.watch_quit.load()) break;
    }
    // The flag is cleared before buzz_busy is read again. In the other order, a run that began in
    // between would see a running watch and be left without one.
    talk.escape_watch_running = false;
    // A run that began between the last look and the flag found the watch still running: it goes on.
    if (talk.watch_quit.load() || !talk.buzz_busy.load() || talk.escape_watch_running.exchange(true)) break;
  }
}

TalkState::~TalkState() {
  // The watch reads this at the end of its current look; the join then keeps the fields it uses
  // alive until it has left.
  watch_quit = true;
  if (!watch_thread.joinable()) return;
  if (watch_thread.get_id() == std::this_thread::get_id()) {
    watch_thread.detach();
  } else {
    watch_thread.join();
  }
}

void hold_escape_watch(TalkState& talk, bool busy, std::function<void()> stop_all) {
  {
    std::lock_guard hold(talk.stop_lock);
    // Stored before the busy flag and the start of the watch, so a double press early in the run
    // finds the right stop_all.
    talk.stop_all = std::move(stop_all);
  }
  talk.buzz_busy = busy;
  if (busy) start_escape_watch(talk);
}

// A missing or malformed setting leaves the defaults, and any voice other than "kokoro" means the
// system voice.
TalkBackSettings read_talk_back_settings(Store& store) {
  TalkBackSettings s;
  auto v = setting_value(store, "buzz_talk");
  if (!v || !v->is_object()) return s;
  s.talk = bool_member(*v, "talk").value_or(false);
  s.captions = bool_member(*v, "captions").value_or(false);
  s.kokoro = text_member(*v, "voice") == "kokoro";
  return s;
}

bool talk_on(TalkState& talk) {
  std::lock_guard hold(talk.lock);
  return talk.settings.talk;
}

bool talk_or_captions_on(TalkState& talk) {
  std::lock_guard hold(talk.lock);
  return talk.settings.talk || talk.settings.captions;
}

bool talk_speaking(TalkState& talk) {
  std::lock_guard hold(talk.lock);
  return talk.speaking;
}

json::object talk_settings_json(TalkState& talk) {
  // The lookup is done before the lock. When it finds nothing, the answer names the system voice
  // although the stored choice of Kokoro stays as it is.
  const bool second = find_kokoro_python().has_value();
  std::lock_guard hold(talk.lock);
  const auto& s = talk.settings;
  return {{"talk", s.talk},
          {"captions", s.captions},
          {"voice", s.kokoro && second ? "kokoro" : "windows"},
          {"second", second},
          {"speaking", talk.speaking},
          {"caption", talk.caption}};
}

// Silences both speakers, because captions without sound run on the silent one. Must be called
// without talk.lock, since the hush may lead to reports that take it.
void hush_all_speech(TalkState& talk) {
  auto app = app_of(talk);
  if (!app) return;
  if (auto speaker = shared_speaker(app)) hush_speech(*speaker);
  hush_speech(*talk_silent_speaker(talk));
}

// Holds lines back for ms from now; a further call moves the end. Zero ends the quiet at once and
// hushes nothing.
void quiet_for(TalkState& talk, std::uint64_t ms) {
  bool was_quiet = false, speaking = false;
  {
    std::lock_guard hold(talk.lock);
    was_quiet = quiet_now(talk);
    if (ms == 0) {
      talk.quiet_until.reset();
      return;
    }
    talk.quiet_until = Clock::now() + std::chrono::milliseconds(ms);
    speaking = talk.speaking;
  }
  // Repeated calls within one quiet spell hush only the first time, unless a line is being spoken.
  if (!was_quiet || speaking) hush_all_speech(talk);
}

void cut_talk(TalkState& talk) {
  {
    std::lock_guard hold(talk.lock);
    // Raised before the hush: a held line that looks in between finds itself stale, where the
    // other order would let it queue just after the queues were emptied.
    ++talk.line_generation;
  }
  hush_all_speech(talk);
}

void start_second_voice(TalkState& talk) {
  auto app = app_of(talk);
  auto speaker = shared_speaker(app);
  if (!speaker) return;
  bool wanted = false;
  {
    std::lock_guard hold(talk.lock);
    wanted = talk.settings.talk && talk.settings.kokoro;
  }
  // Kokoro is wanted only with talk on, that voice chosen and a screen on. start_kokoro is called
  // either way and is told which.
  wanted = wanted && screen::any_screen_on();
  if (wanted) ensure_speaker_thread(speaker);
  asio::io_context& io = app->runtime.io();
  // The work is handed to the runtime, so the caller does not wait for it.
  asio::post(io, [speaker, &io, wanted] { start_kokoro(*speaker, io, wanted); });
}

void wake_talk_voice(TalkState& talk) {
  if (!talk_on(talk)) return;
  auto speaker = shared_speaker(app_of(talk));
  if (!speaker) return;
  request_warm_up(speaker);
  wake_second_voice(*speaker);
}

// Made on first use, under silent_lock, so that callers on different threads share a single one.
std::shared_ptr<SpeechState> talk_silent_speaker(TalkState& talk) {
  std::lock_guard hold(talk.silent_lock);
  if (!talk.silent_speaker) {
    talk.silent_speaker = std::make_shared<SpeechState>(true);
    std::weak_ptr<TalkState> weak;
    // For a record that is not held by a shared pointer, weak stays empty and the reports are
    // dropped.
    if (auto self = talk.weak_from_this().lock()) weak = self;
    set_progress_callback(*talk.silent_speaker, silent_progress_callback(weak));
  }
  return talk.silent_speaker;
}

void prepare_talk_back(TalkState& talk, std::string_view pane) {
  {
    // Clears what belonged to the previous run, so its typed secrets, last line and quiet spell do
    // not affect the new one. From here on talk_back accepts lines from this pane only.
    std::lock_guard hold(talk.lock);
    talk.pane = std::string(pane);
    talk.quiet_until.reset();
    talk.last_line.clear();
    talk.caption_key.clear();
    talk.private_typed.clear();
    talk.secret_field = false;
  }
  if (talk_or_captions_on(talk)) cut_talk(talk);
  if (!talk_on(talk)) return;
  if (auto speaker = shared_speaker(app_of(talk))) ensure_speaker_thread(speaker);
  start_second_voice(talk);
}

void forget_talk_line(TalkState& talk, std::string_view pane) {
  std::lock_guard hold(talk.lock);
  // A pane that has taken over since then keeps its place.
  if (talk.pane == pane) talk.pane.reset();
}

void talk_back(TalkState& talk, std::string_view pane, std::string_view text, int kind) {
  std::vector<std::string> lines;
  {
    std::lock_guard hold(talk.lock);
    if (!(talk.settings.talk || talk.settings.captions) || talk.pane != pane) return;
    // Done under the lock because private_typed may grow on another thread.
    lines = talk_lines(text, kind, talk.private_typed);
    const std::string key = comparison_key(join(lines));
    // A progress line is compared with the last line accepted, any other line with the last one
    // that started as a caption. A final answer that repeats the words just shown is therefore
    // dropped.
    if (key.empty() || key == (kind == 1 ? talk.last_line : talk.caption_key)) return;
    // Progress is out of date by the time the quiet ends, so it is dropped, not held. last_line is
    // still unchanged here, so the same words can be tried again.
    if (kind == 1 && quiet_now(talk)) return;
    talk.last_line = key;
  }
  std::uint64_t generation = 0;
  bool quiet = false;
  {
    std::lock_guard hold(talk.lock);
    // wait_for_quiet compares this number at each look to learn whether the line was cut
    // meanwhile.
    generation = talk.line_generation;
    quiet = quiet_now(talk);
  }
  if (!quiet) return queue_talk_lines(talk, lines, kind);
  // A record not shared, or one without the application's runtime, cannot be waited on: the line is dropped.
  auto app = app_of(talk);
  if (!app || talk.weak_from_this().expired() || talk.wait_looks <= 0) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(app->runtime.io(), talk.wait_step);
  wait_for_quiet(talk.weak_from_this(), timer, std::move(lines), generation, kind, talk.wait_looks);
}

// With talk on the lines go to the shared speaker, otherwise to the silent one for captions alone.
// The caller must not hold talk.lock, which talk_on takes.
void queue_talk_lines(TalkState& talk, const std::vector<std::string>& lines, int kind) {
  std::shared_ptr<SpeechState> speaker;
  if (talk_on(talk)) {
    speaker = shared_speaker(app_of(talk));
    if (!speaker) return;
  } else {
    speaker = talk_silent_speaker(talk);
  }
  for (const auto& line : lines) queue_speech(speaker, line, static_cast<std::uint8_t>(kind));
}

void voice_news(TalkState& talk, const json::object& news) {
  auto hooks = bar_hooks(talk);
  if (!hooks.news) return;
  const auto* said = news.if_contains("said");
  if (said && said->is_string()) {
    std::lock_guard hold(talk.lock);
    // The user has said something new, so an answer still waiting for quiet is stale. Lines
    // already queued are left alone.
    ++talk.line_generation;
  }
  std::optional<bool> talking;
  const auto* hushed = news.if_contains("hushed");
  const auto* state = news.if_contains("state");
  const auto* error = news.if_contains("error");
  // A true "hushed" or the state "hearing" means the user talks; any other state, or an error,
  // means the talking is over. News with none of these leaves user_talking as it was.
  if ((hushed && hushed->is_bool() && hushed->get_bool()) || (state && state->is_string() && state->get_string() == "hearing"))
    talking = true;
  else if ((state && state->is_string()) || (error && error->is_string()))
    talking = false;
  if (talking) {
    bool rose = false;
    {
      std::lock_guard hold(talk.lock);
      // Only the change from silent to talking hushes, so repeated "hearing" news does not cut
      // again.
      rose = *talking && !talk.user_talking;
      talk.user_talking = *talking;
    }
    if (rose) hush_all_speech(talk);
  }
  hooks.news(news);
}

namespace {

std::shared_ptr<TalkState> talk_of(Context& ctx) { return ctx.app()->talk_back; }

// The body of buzz_talk_set, away from the async workers: it writes the store.
Result<json::value> set_talk_settings(const std::shared_ptr<TalkState>& talk, Store& store, Application& app,
                                      std::optional<bool> new_talk, std::optional<bool> new_captions,
                                      const std::optional<std::string>& new_voice) {
  // Asking for Kokoro where its Python is not found selects the system voice, and that is also
  // what gets saved.
  const bool kokoro_there = new_voice == "kokoro" && find_kokoro_python().has_value();
  TalkBackSettings now;
  {
    std::lock_guard hold(talk->lock);
    if (new_talk) talk->settings.talk = *new_talk;
    if (new_captions) talk->settings.captions = *new_captions;
    if (new_voice) talk->settings.kokoro = kokoro_there;
    now = talk->settings;
  }
  // Any request about talk cuts what is playing, and so does turning captions off; turning
  // captions on lets the current line finish.
  if (new_talk || new_captions == false) cut_talk(*talk);
  // A settings file that is there but cannot be read is left alone, with every other setting in it.
  auto saved = change_section(store, "settings", [&](json::object& section) {
    section["buzz_talk"] =
        json::object{{"talk", now.talk}, {"captions", now.captions}, {"voice", now.kokoro ? "kokoro" : "windows"}};
    return true;
  });
  if (!saved) return fail(saved.error());
  start_second_voice(*talk);
  if (auto changed = bar_hooks(*talk).settings_changed) changed();
  json::object settings = talk_settings_json(*talk);
  app.shell.emit("buzz-talk", settings, std::nullopt);
  return json::value(std::move(settings));
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> buzz_talk_set(Context& ctx) {
  auto talk = talk_of(ctx);
  auto shared = ctx.app()->state<App>();
  if (!talk || !shared || !shared->store) co_return fail("Not ready");
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto work = [talk, store = shared->store, app = ctx.app(), new_talk = ctx.optional_flag("talk"),
               new_captions = ctx.optional_flag("captions"), new_voice = ctx.optional_text("voice")] {
    return set_talk_settings(talk, *store, *app, new_talk, new_captions, new_voice);
  };
  co_return co_await ctx.app()->runtime.run_blocking(std::move(work));
}

Result<json::value> buzz_talk_get(Context& ctx) {
  auto talk = talk_of(ctx);
  if (!talk) return fail("Not ready");
  json::object settings = talk_settings_json(*talk);
  bool ready = false;
  if (auto speaker = shared_speaker(app_of(*talk))) ready = ready_second_voice(*speaker) != nullptr;
  // "second" tells whether Kokoro can be found, "ready" whether it is running and can speak now.
  settings["ready"] = ready;
  return json::value(std::move(settings));
}

Result<json::value> buzz_quiet(Context& ctx) {
  // Each call starts the 2.5 seconds afresh.
  if (auto talk = talk_of(ctx)) quiet_for(*talk, 2500);
  return json::value(nullptr);
}

void progress_words(TalkState& talk_back, const ProgressReporter& reporter, const std::optional<std::string>& ready_line,
                    std::string_view lines) {
  if (parse_one_step(lines) || !talk_or_captions_on(talk_back)) return;
  const auto parsed = screen::parse_screen_lines(lines, std::nullopt);
  // Only the first step is announced, even when several were parsed.
  if (parsed.empty() || !parsed.front().step) return;
  const screen::ScreenStep& step = *parsed.front().step;
  bool private_typing = false;
  {
    std::lock_guard hold(talk_back.lock);
    if (const auto* type = std::get_if<screen::step::Type>(&step)) {
      // Typing is private when the last click was on a secret field, when the text looks like a
      // secret, or when the task names such a field. A click on "Password" followed by typing is
      // caught by the first.
      private_typing = talk_back.secret_field || looks_like_secret(type->text) || screen::names_secret_field(reporter.task);
      // Lowered and trimmed to suit line_is_private, which from now on withholds any line of this
      // run that repeats the text.
      if (private_typing) talk_back.private_typed.push_back(lower(trim_white_space(type->text)));
    } else if (const auto* click = std::get_if<screen::step::Click>(&step)) {
      talk_back.secret_field = screen::names_secret_field(click->name);
    } else if (const auto* twice = std::get_if<screen::step::Double>(&step)) {
      talk_back.secret_field = screen::names_secret_field(twice->name);
    }
  }
  // Checked only after the secret was noted, so that a held reporter's typing is still kept out of
  // later lines.
  if (reporter.held) return;
  std::string words;
  if (private_typing)
    words = reporter.acting ? "Filling it in" : "I would fill it in";
  else if (ready_line)
    words = *ready_line;
  else
    words = step_words(step, reporter.acting);
  // Called after the lock above is released, because talk_back takes it again. Kind 1 lets a newer
  // line replace this one while it waits.
  if (!words.empty()) voice::talk_back(talk_back, reporter.pane, words, 1);
}

}  // namespace corvella::voice
