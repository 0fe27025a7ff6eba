/*
 * Turns the raw text of an API failure into a sentence for the person by looking for known phrases
 * in it. The text is lowered once, then tested against three groups in a fixed order, and the
 * first match wins.
 */
#include "api/errors.h"

#include <algorithm>
#include <initializer_list>

#include "util/text.h"

namespace corvella::api {

namespace {

std::string billing_company(std::string_view kind) {
  if (kind == "codex") return "OpenAI";
  if (kind == "claude") return "Anthropic";
  return "Google";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A status code such as "401" counts only as a word of its own, so that "14010 tokens" is not one.
// Words are runs of ASCII letters and digits.
bool has_word(std::string_view text, std::string_view word) {
  // Each run is compared whole and then skipped. An underscore ends a run, so "http_429" holds the
  // word "429".
  for (std::size_t i = 0; i < text.size();) {
    if (!is_word_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_word_char(text[end])) ++end;
    if (text.substr(i, end - i) == word) return true;
    i = end;
  }
  return false;
}

// Phrases made of digits alone must match a whole word; the others may stand anywhere, even inside
// a longer word.
bool shows_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view p) {
    return std::all_of(p.begin(), p.end(), is_digit) ? has_word(text, p) : text.find(p) != std::string_view::npos;
  });
}

}  // namespace

std::optional<std::string> classify_api_error(std::string_view kind, std::string_view text) {
  // The phrases below are in lower case, so the text has to be too. Bytes that are not UTF-8 are
  // converted first instead of making the call fail.
  std::string lower = corvella::lower_text(is_valid_utf8(text) ? std::string(text) : lossy_utf8(text));
  std::string company = billing_company(kind);
  // Credit is tested before the rate limit because one failure can show both: "429
  // insufficient_quota" has to speak of credit, since waiting a minute would not help.
  if (shows_any(lower, {"insufficient_quota", "credit balance", "billing", "payment required", "402",
                        "out of credit", "exceeded your current quota"}))
    return "Your " + company + " account has no credit left for this key. Add credit on " + company +
           "'s billing page, then send again.";
  if (shows_any(lower, {"401", "invalid_api_key", "incorrect api key", "invalid x-api-key", "api key not valid",
                        "unauthorized", "authentication", "api_key_invalid", "permission_denied", "403"}))
    return company + " did not accept your key. Save it again on the Usage and keys page. Your plan was not used instead.";
  if (shows_any(lower, {"429", "rate limit", "rate_limit", "resource_exhausted", "too many requests"}))
    return company + " says you are sending too much right now. Wait a minute, then send again.";
  // Nothing matched, so the caller words the failure itself.
  return std::nullopt;
}

std::string company_name(std::string_view kind) {
  if (kind == "codex") return "ChatGPT";
  if (kind == "claude") return "Claude";
  return "Gemini";
}

}  // namespace corvella::api
