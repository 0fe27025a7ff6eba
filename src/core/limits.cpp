#include "core/limits.h"

#include <re2/re2.h>

#include "core/turn.h"
#include "util/text.h"

namespace corvella::engines {

namespace {

constexpr std::size_t reason_chars = 90;

bool starts_char(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// At most `n` characters of UTF-8 text, "..." after it when it was cut.
std::string cut_to_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!starts_char(text[i])) continue;
    if (seen++ == n) return std::string(text.substr(0, i)) + "...";
  }
  return std::string(text);
}

}  // namespace

bool is_usage_limit_text(std::string_view text) {
  static const RE2 limit(
      "(?i)usage limit|limit reached|hit your .*limit|quota (reached|exceeded)|rate.?limit|out of (usage|credits)|"
      "exhausted");
  return RE2::PartialMatch(text, limit);
}

ResumeFailure resume_failure_reason(std::string_view failure, bool answer_started) {
  if (answer_started || failure == key_limit_text || failure == stopped_text || is_usage_limit_text(failure))
    return {true, {}};
  // Texts from other programs may hold broken UTF-8; the reason is shown, so it has to be whole characters.
  std::string text = is_valid_utf8(failure) ? std::string(failure) : lossy_utf8(failure);
  for (std::string_view rest = text;;) {
    auto end = rest.find('\n');
    std::string_view line = corvella::trim_white_space(rest.substr(0, end));
    if (!line.empty()) return {false, cut_to_chars(line, reason_chars)};
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {false, "it did not start"};
}

}  // namespace corvella::engines
