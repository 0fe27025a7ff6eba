/*
 * Cuts a reply at line feeds and puts the pieces through the screen command parser to find a line
 * to run, words to say or a point. While a reply streams, its last piece may still grow, so it is
 * set aside unless a closing quote marks it as whole. next_command_line instead walks a reader the
 * caller keeps, so a repeated call goes on where the last one stopped.
 */
#include "screen/replies.h"

#include <algorithm>
#include <vector>

#include "screen/language.h"
#include "util/text.h"

namespace corvella::screen {

namespace {

// Every piece between line feeds; the last one is the unfinished line, empty after a final line feed.
std::vector<std::string_view> reply_pieces(std::string_view reply) {
  // The pieces are views into the reply, so they hold only as long as its text does.
  std::vector<std::string_view> out;
  ReplyLines lines(reply);
  while (auto line = lines.next()) out.push_back(*line);
  return out;
}

std::optional<ScreenStep> first_step(std::string_view line) {
  auto parsed = parse_screen_lines(line, std::nullopt);
  // An empty parse and a line the grammar refuses both come back as nothing, so callers need a
  // single check.
  if (parsed.empty()) return std::nullopt;
  return std::move(parsed[0].step);
}

// The step of a trimmed line that runs as a command: not a fence mark, not refused by the grammar.
std::optional<ScreenStep> command_step(std::string_view trimmed) {
  if (trimmed.empty() || trimmed.starts_with("```")) return std::nullopt;
  return first_step(trimmed);
}

std::size_t quote_count(std::string_view line) {
  return static_cast<std::size_t>(std::count(line.begin(), line.end(), '"'));
}

// An unfinished say line is read once its closing quote has plainly arrived: two quotes, the last at
// the end, right after a character that is no blank, backslash or quote.
bool say_line_closed(std::string_view line) {
  if (line.size() < 2 || !line.ends_with('"') || quote_count(line) != 2) return false;
  std::size_t start = line.size() - 2;
  while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
  // Stepping back over UTF-8 continuation bytes finds the start of the character before the quote:
  // after "é" the scan passes 0xA9 and stops at 0xC3, so next_char decodes it whole.
  std::size_t i = start;
  char32_t before = next_char(line.substr(0, line.size() - 1), i);
  return !is_white_space(before) && before != '\\' && before != '"';
}

}  // namespace

std::optional<std::string_view> ReplyLines::next() {
  if (ended_) return std::nullopt;
  std::size_t feed = rest_.find('\n');
  if (feed == std::string_view::npos) {
    // The remainder is handed out once even when empty, so an empty reply still gives one piece
    // and the callers' pop_back and back have something to act on.
    ended_ = true;
    return rest_;
  }
  std::string_view line = rest_.substr(0, feed);
  rest_.remove_prefix(feed + 1);
  return line;
}

std::optional<std::string> pick_command_line(std::string_view reply, bool final) {
  auto pieces = reply_pieces(reply);
  if (!final) pieces.pop_back();
  std::optional<std::string> first_say;
  for (auto piece : pieces) {
    std::string_view line = trim_white_space(piece);
    auto step = command_step(line);
    if (!step) continue;
    if (!std::holds_alternative<step::Say>(*step)) return std::string(line);
    if (!first_say) first_say = std::string(line);
  }
  // While streaming, a say line is held back because a later command line would take precedence
  // over it.
  return final ? first_say : std::nullopt;
}

std::optional<std::string> early_command_line(std::string_view reply) {
  if (auto line = pick_command_line(reply, false)) return line;
  std::string_view last =
      reply.substr(reply.rfind('\n') == std::string_view::npos ? 0 : reply.rfind('\n') + 1);
  last = trim_white_space(last);
  if (last.size() < 2 || !last.ends_with('"') || last[last.size() - 2] == '\\' || quote_count(last) != 2)
    return std::nullopt;
  // Move, click and double lines pass here; an unfinished type line with both quotes still waits
  // for its line feed.
  if (!line_point(last)) return std::nullopt;
  return std::string(last);
}

std::optional<std::string> say_text(std::string_view reply, bool final) {
  auto pieces = reply_pieces(reply);
  if (!final && !say_line_closed(pieces.back())) pieces.pop_back();
  for (auto piece : pieces) {
    auto step = first_step(piece);
    const auto* say = step ? std::get_if<step::Say>(&*step) : nullptr;
    if (!say) continue;
    // A say line with blank text is passed over, and the search goes on to the next one.
    std::string_view text = trim_white_space(say->text);
    if (!text.empty()) return std::string(text);
  }
  return std::nullopt;
}

std::optional<std::pair<std::int32_t, std::int32_t>> line_point(std::string_view line) {
  auto step = first_step(line);
  if (!step) return std::nullopt;
  if (const auto* move = std::get_if<step::Move>(&*step)) return std::pair{move->x, move->y};
  if (const auto* click = std::get_if<step::Click>(&*step)) return std::pair{click->x, click->y};
  if (const auto* twice = std::get_if<step::Double>(&*step)) return std::pair{twice->x, twice->y};
  return std::nullopt;
}

std::optional<std::string> next_command_line(ReplyLines& lines) {
  while (auto piece = lines.next()) {
    std::string_view line = trim_white_space(*piece);
    if (command_step(line)) return std::string(line);
  }
  return std::nullopt;
}

}  // namespace corvella::screen
