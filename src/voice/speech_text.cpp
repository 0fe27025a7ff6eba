/*
 * Strips Markdown down to words a voice can read, then cuts those words into sentences.
 * speech_text takes the lines in order with one in_code flag, so a fence opened on one line
 * silences the lines after it until it closes. The newlines it leaves between lines are places
 * where speech_pieces cuts. speech_pieces scans once and reports how many bytes it has used up, so
 * a caller with growing text can go on from there.
 */
#include "voice/speech_text.h"

#include <glib.h>
#include <re2/re2.h>

#include "util/text.h"

namespace corvella::voice {

namespace {

bool only_rule_chars(std::string_view line) {
  for (char c : line)
    if (c != '|' && c != '-' && c != ':' && c != ' ') return false;
  return true;
}

// One line's speakable words, or empty; `in_code` carries fenced code from line to line.
std::string speakable_line(std::string_view line, bool& in_code) {
  static const RE2 link(R"(!?\[([^\]]*)\]\([^)]*\))");
  static const RE2 address(R"(https?://\S+)");
  static const RE2 tag(R"(</?[a-zA-Z][^>]*>)");
  if (trim_white_space(line).starts_with("~~~")) {
    in_code = !in_code;
    return {};
  }
  std::string kept;
  std::size_t at = 0;
  // Each pass after the first has just crossed a fence mark and flips in_code, so words before and
  // after code on one line are both kept.
  for (bool first = true;; first = false) {
    std::size_t fence = line.find("```", at);
    std::string_view part =
        line.substr(at, fence == std::string_view::npos ? std::string_view::npos : fence - at);
    if (!first) in_code = !in_code;
    if (!in_code) {
      kept += part;
      kept += ' ';
    }
    if (fence == std::string_view::npos) break;
    at = fence + 3;
  }
  std::string_view t = trim_white_space(kept);
  if (t.empty() || t.front() == '|') return {};
  // A table's rule row may lack the leading bar, as in "--- | ---".
  if (t.find('|') != std::string_view::npos && only_rule_chars(t)) return {};
  while (!t.empty() && t.front() == '#') t.remove_prefix(1);
  while (!t.empty() && t.front() == '>') t.remove_prefix(1);
  t = trim_white_space(t);
  if (t.size() >= 2 && (t.starts_with("- ") || t.starts_with("* ") || t.starts_with("+ ")))
    t.remove_prefix(2);
  std::string s(t);
  // Links go before addresses: an address runs to the next white space, so it would swallow a
  // link's closing bracket and the link would no longer match.
  RE2::GlobalReplace(&s, link, R"(\1)");
  RE2::GlobalReplace(&s, address, "");
  RE2::GlobalReplace(&s, tag, "");
  std::erase_if(s, [](char c) { return c == '#' || c == '*' || c == '_' || c == '`'; });
  return fold_white_space(s);
}

bool has_letter_or_digit(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (g_unichar_isalnum(static_cast<gunichar>(next_char(text, i)))) return true;
  return false;
}

}  // namespace

std::string speech_text(std::string_view text, bool done) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0;;) {
    std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  if (!done) {
    std::string_view last = trim_white_space(lines.back());
    if (!last.empty() && (last.front() == '`' || last.front() == '|' || last.front() == '~'))
      lines.pop_back();
  }
  std::string out;
  bool in_code = false;
  for (auto line : lines) {
    std::string words = speakable_line(line, in_code);
    if (words.empty()) continue;
    if (!out.empty()) {
      char end = out.back();
      // The newline stands in for a missing sentence end, so speech_pieces still cuts after a
      // heading.
      out += end == '.' || end == '!' || end == '?' || end == ':' || end == ';' ? ' ' : '\n';
    }
    out += words;
  }
  return out;
}

SpeechPieces speech_pieces(std::string_view text, bool done) {
  SpeechPieces got;
  std::size_t start = 0;
  auto take = [&](std::string_view piece) {
    piece = trim_white_space(piece);
    if (has_letter_or_digit(piece)) got.pieces.emplace_back(piece);
  };
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    std::size_t next = i;
    next_char(text, next);
    bool ends = false;
    if (c == '\n') {
      ends = true;
    } else if ((c == '.' || c == '!' || c == '?') && next < text.size()) {
      // The mark counts only before white space, so "3.5" stays whole.
      std::size_t after = next;
      ends = is_white_space(next_char(text, after));
    }
    if (ends) {
      take(text.substr(start, next - start));
      start = next;
    }
    i = next;
  }
  if (done) {
    take(text.substr(start));
    got.consumed = text.size();
  } else {
    // A piece that take drops counts as consumed too, since start has moved past it.
    got.consumed = start;
  }
  return got;
}

}  // namespace corvella::voice
