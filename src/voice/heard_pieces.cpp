/*
 * Turns cut pieces of sound into news for the page. Three coroutines pass their samples to the
 * shared `hear`: the live look emits passing text, the early look stores its result in the early
 * slot, and the final one takes that result or hears the piece itself. The slot's lock and the
 * piece number `seg` keep the tasks from mixing up pieces. The final text is first offered as a
 * screen command, then reduced to plain words and compared with fixed phrase lists.
 */
#include "voice/heard_pieces.h"

#include <glib.h>

#include <algorithm>
#include <array>

#include "util/text.h"
#include "util/time.h"

namespace corvella::voice {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::string_view_literals;

// Phrases are compared with the output of match_words, so they must be lower case, use the plain
// apostrophe and contain no filler word. "Please stop!" arrives here as "stop"; a phrase with
// "please" in it could not match.
constexpr std::array stop_phrases{"stop"sv,      "cancel"sv,    "stop it"sv,  "stop that"sv, "cancel that"sv,
                                  "cancel it"sv, "stop stop"sv, "okay stop"sv, "ok stop"sv,  "stop talking"sv};
constexpr std::array no_phrases{"no"sv,           "nope"sv,           "nah"sv,           "don't"sv,
                                "dont"sv,         "do not"sv,         "don't allow"sv,   "dont allow"sv,
                                "do not allow"sv, "don't allow it"sv, "dont allow it"sv, "do not allow it"sv,
                                "don't do it"sv,  "don't do that"sv,  "do not do it"sv,  "skip"sv,
                                "skip it"sv,      "deny"sv,           "no thanks"sv,     "no thank you"sv};
constexpr std::array yes_phrases{"yes"sv,   "yeah"sv,      "yep"sv,      "yup"sv,       "yah"sv,     "ya"sv,
                                 "allow"sv, "allow it"sv,  "go ahead"sv, "do it"sv,     "sure"sv,    "approve"sv,
                                 "approved"sv, "okay"sv,   "ok"sv,       "go for it"sv, "yes do it"sv, "yes go ahead"sv};
constexpr std::array filler_words{"um"sv,  "uh"sv,  "oh"sv,  "so"sv,   "uhh"sv,  "umm"sv,
                                  "hmm"sv, "hey"sv, "now"sv, "just"sv, "well"sv, "please"sv};

std::string joined(std::span<const std::string> words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// The whole text has to equal a phrase: "stop the music" is not "stop".
bool one_phrase(std::span<const std::string> words, std::span<const std::string_view> phrases) {
  const std::string text = joined(words);
  return std::ranges::find(phrases, std::string_view(text)) != phrases.end();
}

// The words of a heard text as they are matched: lower case, the curly apostrophe made plain, only
// letters, digits and apostrophes, no apostrophes at a word's ends, no filler words.
std::vector<std::string> match_words(std::string_view text) {
  // Broken UTF-8 is repaired first, so that the loop below decodes well-formed text.
  const std::string low = lower_text(is_valid_utf8(text) ? std::string(text) : lossy_utf8(text));
  // Starts with one empty word so that back() is valid. A separator opens a new word only after a
  // non-empty one, so "no,  no" gives two words, and at most one empty word is left at the end.
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < low.size();) {
    char32_t c = next_char(low, i);
    if (c == U'\u2019') c = U'\'';
    if (c == U'\'' || g_unichar_isalnum(static_cast<gunichar>(c))) {
      append_utf8(words.back(), c);
    } else if (!words.back().empty()) {
      words.emplace_back();
    }
  }
  std::vector<std::string> kept;
  for (auto& w : words) {
    // Finds nothing in an empty word or one made of apostrophes alone, and both are dropped. The
    // inner apostrophe of "don't" stays, while "'stop'" becomes "stop".
    const auto first = w.find_first_not_of('\'');
    if (first == std::string::npos) continue;
    std::string word = w.substr(first, w.find_last_not_of('\'') - first + 1);
    if (!filler_word_check(word)) kept.push_back(std::move(word));
  }
  return kept;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds ms) {
  // The timer lives in the coroutine's frame for the whole wait. as_tuple makes the wait hand back
  // its error as a value instead of throwing it.
  asio::steady_timer timer(co_await asio::this_coro::executor, ms);
  auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await std::move(waiting);
}

// The early look's result when it serves this piece: taken out of the slot, waited for while pending.
asio::awaitable<std::optional<Result<HeardPiece>>> early_answer(PiecesRef shared, std::uint64_t seg) {
  for (;;) {
    EarlyResult taken;
    {
      std::lock_guard hold(shared->early.lock);
      // An emptied slot or one that holds another piece has nothing for this caller, who then
      // hears the samples itself.
      if (std::holds_alternative<EarlyEmpty>(shared->early.result) || shared->early.seg != seg) co_return std::nullopt;
      // While the look is pending this swap changes nothing. A finished result is moved out and
      // the slot is left pending.
      taken = std::exchange(shared->early.result, EarlyPending{});
    }
    if (auto* heard = std::get_if<Result<HeardPiece>>(&taken)) co_return std::move(*heard);
    // The lock was released with the block above. Held across this suspension, it would block the
    // listening thread and the early look that is to fill the slot.
    co_await sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// Returns a copy made under the lock, because the string may be replaced as soon as the lock is
// released.
std::string pane_of(PaneSlot& slot) {
  std::lock_guard hold(slot.lock);
  return slot.pane;
}

bool filler_word_check(std::string_view word) { return std::ranges::find(filler_words, word) != filler_words.end(); }

bool matches_phrase(std::span<const std::string> words, std::span<const std::string_view> phrases) {
  if (one_phrase(words, phrases)) return true;
  // Tries each split into two non-empty parts: "stop it stop that" matches at k = 2. Three phrases
  // in a row match only if two of them form a listed phrase, so "stop stop stop" matches and "yes
  // yes yes" does not.
  for (std::size_t k = 1; k < words.size(); ++k)
    if (one_phrase(words.first(k), phrases) && one_phrase(words.subspan(k), phrases)) return true;
  return false;
}

std::string_view spoken_intent(std::string_view text) {
  const auto words = match_words(text);
  // Reached by silence, punctuation or fillers alone, such as "um, please".
  if (words.empty()) return "other";
  if (matches_phrase(words, stop_phrases)) return "stop";
  if (matches_phrase(words, no_phrases)) return "no";
  if (matches_phrase(words, yes_phrases)) return "yes";
  return "other";
}

asio::awaitable<void> live_look_task(std::vector<std::int16_t> samples, PiecesRef shared, std::uint64_t seg) {
  // Cleared however the look ends, so that the loop may start the next one.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a struct, not a coroutine
  struct Done {
    // The reference stays valid because the coroutine's own `shared` parameter is destroyed after
    // its local variables.
    std::atomic<bool>& busy;
    ~Done() { busy.store(false); }
  } done{shared->live_busy};
  auto looking = shared->hear(std::move(samples), true);
  Result<HeardPiece> heard = co_await std::move(looking);
  // Hearing takes time, and the piece may be finished meanwhile. The counter has then moved past
  // `seg`, and the stale words are not shown. A failed live look is dropped without news.
  if (heard && !heard->text.empty() && shared->piece_counter.load() == seg) shared->emit({{"live", heard->text}});
}

asio::awaitable<void> early_look_task(std::vector<std::int16_t> samples, PiecesRef shared, std::uint64_t seg) {
  auto looking = shared->hear(std::move(samples), false);
  Result<HeardPiece> heard = co_await std::move(looking);
  std::lock_guard hold(shared->early.lock);
  // A resumed piece empties the slot and a later one changes its `seg`; in both cases this result
  // is dropped. An error is stored like a text, so the final task reports it without hearing the
  // piece again.
  if (!std::holds_alternative<EarlyEmpty>(shared->early.result) && shared->early.seg == seg)
    shared->early.result = std::move(heard);
}

asio::awaitable<void> voice_word_task(std::vector<std::int16_t> samples, Clock::time_point ended_at, PiecesRef shared,
                                      std::uint64_t seg, bool early_matches) {
  std::optional<Result<HeardPiece>> heard;
  if (early_matches) {
    auto waiting = early_answer(shared, seg);
    heard = co_await std::move(waiting);
  }
  // Still empty when no early look matched or when the slot stopped serving this piece while it
  // was waited for.
  if (!heard) {
    auto looking = shared->hear(std::move(samples), false);
    heard = co_await std::move(looking);
  }
  // Read after the hearing, so a pane change during the wait counts for the screen command.
  const std::string pane = pane_of(*shared->pane_slot);
  if (!*heard) {
    shared->emit({{"state", "listening"}, {"problem", heard->error()}});
    co_return;
  }
  const HeardPiece& piece = **heard;
  if (piece.text.empty()) {
    shared->emit({{"state", "listening"}});
    co_return;
  }
  // `screen_on` may be unset, but `screen_command` is called without such a test, so whoever sets
  // the first must set the second too. An unmatched command falls through to the spoken intent.
  if (shared->screen_on && shared->screen_on(pane)) {
    const json::value answer = shared->screen_command(pane, piece.text);
    if (bool_member(answer, "matched") == true) {
      shared->emit({{"said", piece.text}, {"intent", "screen"}, {"state", "listening"}});
      co_return;
    }
  }
  // Time from the end of the speech until now, waiting and hearing included; `whisperMs` below
  // carries the piece's own figure.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ended_at).count();
  shared->emit({{"said", piece.text},
                {"intent", spoken_intent(piece.text)},
                {"ms", std::max<std::int64_t>(ms, 0)},
                {"whisperMs", piece.ms},
                {"at", std::max<std::int64_t>(now_ms(), 0)},
                {"state", "listening"}});
}

}  // namespace corvella::voice
