#pragma once
// What the action reviewer shares with team mode's own reviews: the words that mark a key, a password or
// a payment, and the cut of a long text for a model's prompt.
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

// The text without white space at its ends; when that is longer than `n` characters, its first `n`
// followed by a line feed and "(cut)".
std::string cut_text(std::string_view text, std::size_t n);

}  // namespace corvella::team
