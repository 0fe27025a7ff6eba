#pragma once
// What the action reviewer shares with team mode's own reviews and the Work panel's rows: the words that
// mark a key, a password or a payment, and the cut of a long text for a model's prompt or a row.
#include <cstddef>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace corvella::team {

// Matches, anywhere and without regard to ASCII case, the words and forms of keys, passwords, tokens,
// credentials, key blocks and payments. Compiled at the first call, shared after.
const re2::RE2& sensitive_words();
bool has_sensitive_words(std::string_view text);

// The text without white space at its ends; when that is longer than `n` characters (code points), its
// first `n` followed by `mark`. A character is never split. The reviewer's prompt and the Work panel's
// rows cut their texts with this.
std::string cut_chars(std::string_view text, std::size_t n, std::string_view mark);

// cut_chars with a line feed and "(cut)" as the mark, for a model's prompt.
std::string cut_text(std::string_view text, std::size_t n);

}  // namespace corvella::team
