#pragma once
// The tasks that hear the pieces of speech the listening loop cuts: the live look (the words so far,
// for the page), the early look (the piece as soon as the user seems to have stopped) and the final
// piece, whose words run a screen command when screen help is on, or else are read as a spoken stop,
// yes, no or something else. They only report, through the voice-mode news.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json.h"
#include "util/result.h"
#include "voice/whisper.h"

namespace corvella::voice {

// The id of the pane that voice mode serves, replaced in place when voice mode moves to another one.
struct PaneSlot {
  std::mutex lock;
  std::string pane;
};
std::string pane_of(PaneSlot& slot);

// One news object of voice mode on its way to the page: emit_talk, which adds the pane.
using TalkNews = std::function<void(json::object news)>;
// How a piece is heard (hear_piece in a run): sent at the call, its answer awaited.
using HearPiece = std::function<asio::awaitable<Result<HeardPiece>>(std::vector<std::int16_t> samples, bool live)>;

// The early look of the open piece, shared by the loop and the early and final piece tasks.
struct EarlyEmpty {};
struct EarlyPending {};
using EarlyResult = std::variant<EarlyEmpty, EarlyPending, Result<HeardPiece>>;
struct EarlySlot {
  std::mutex lock;
  std::uint64_t seg = 0;
  std::uint64_t samples = 0;
  EarlyResult result = EarlyEmpty{};
};

// What one listening run shares with its piece tasks.
struct PieceShared {
  asio::io_context* io = nullptr;  // where the tasks run; outlives them
  HearPiece hear;
  TalkNews emit;
  std::shared_ptr<PaneSlot> pane_slot;
  // Screen help of a pane, and its instant commands (screen_on and screen_command in a run).
  std::function<bool(std::string_view pane)> screen_on;
  std::function<json::value(std::string_view pane, std::string_view text)> screen_command;
  std::atomic<std::uint64_t> piece_counter{0};  // the number of the piece that is open or next
  std::atomic<bool> live_busy{false};           // a live look is on its way
  EarlySlot early;
};
using PiecesRef = std::shared_ptr<PieceShared>;

// {"live"} for a non-empty text while no piece was finished since; clears live_busy whatever happens.
asio::awaitable<void> live_look_task(std::vector<std::int16_t> samples, PiecesRef shared, std::uint64_t seg);
// Fills the early slot while it still waits for this piece.
asio::awaitable<void> early_look_task(std::vector<std::int16_t> samples, PiecesRef shared, std::uint64_t seg);
// The finished piece: its text (the early look's when it matches), then one news object.
asio::awaitable<void> voice_word_task(std::vector<std::int16_t> samples, std::chrono::steady_clock::time_point ended_at,
                                      PiecesRef shared, std::uint64_t seg, bool early_matches);

// One of the filler words that are dropped before the words are matched ("um", "please", ...).
bool filler_word_check(std::string_view word);
// The words equal one phrase of the list, or split in two parts that each equal one.
bool matches_phrase(std::span<const std::string> words, std::span<const std::string_view> phrases);
// "stop", "no", "yes" or "other" for a heard text.
std::string_view spoken_intent(std::string_view text);

}  // namespace corvella::voice
