#include "tools/sensitive.h"

#include <re2/re2.h>

#include "util/text.h"

namespace corvella::team {

const re2::RE2& sensitive_words() {
  // A separator is at most one of "_", " ", "." or "-"; \b is an ASCII word boundary.
  static const re2::RE2 pattern(
      R"((?i)api[_ .\-]?key|secret|passwd|password|\bpwd\b|passphrase|private[_ .\-]?key|access[_ .\-]?token|)"
      R"(auth[_ .\-]?token|refresh[_ .\-]?token|bearer[ \t\n\v\f\r]|credential|\bsk-[A-Za-z0-9_\-]{10,}|)"
      R"(\bgh[pousr]_[A-Za-z0-9]{16,}|\bAKIA[A-Za-z0-9]{12,}|-----BEGIN|payment|credit[_ .\-]?card|)"
      R"(card[_ .\-]?number|\bcvv\b|\biban\b|routing[_ .\-]?number|\bstripe\b|paypal|billing|purchase|\bwallet\b)");
  return pattern;
}

bool has_sensitive_words(std::string_view text) { return re2::RE2::PartialMatch(text, sensitive_words()); }

std::string cut_chars(std::string_view text, std::size_t n, std::string_view mark) {
  std::string_view trimmed = corvella::trim_white_space(text);
  // A text of at most n bytes has at most n characters; most tool output is ASCII, counted bytewise.
  if (trimmed.size() <= n) return std::string(trimmed);
  std::size_t end = 0;
  for (std::size_t count = 0; count < n && end < trimmed.size(); ++count) {
    if (static_cast<unsigned char>(trimmed[end]) < 0x80) {
      ++end;
    } else {
      corvella::next_char(trimmed, end);
    }
  }
  if (end == trimmed.size()) return std::string(trimmed);
  std::string_view head = trimmed.substr(0, end);
  std::string cut;
  cut.reserve(head.size() + mark.size());
  cut.append(head).append(mark);
  return cut;
}

std::string cut_text(std::string_view text, std::size_t n) { return cut_chars(text, n, "\n(cut)"); }

}  // namespace corvella::team
