#pragma once
// Small text helpers shared by every area: base64, digests, UTF-8, white space, letter case and web
// addresses.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvella {

// Standard base64 with "=" padding.
std::string base64_encode(std::string_view bytes);
// Only the canonical padded form decodes; anything else gives nothing.
std::optional<std::string> base64_decode(std::string_view text);

// A path as UTF-8 text for a page, a key or a message, any ill-formed part as U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The value of one hexadecimal digit in either case, or -1 for any other byte.
int hex_value(char c);
// SHA-256 of the bytes in lower-case hexadecimal (64 digits).
std::string sha256_hex(std::string_view bytes);

// The last `n` characters (code points) of a UTF-8 text; the whole text when it is shorter.
std::string last_chars(std::string_view text, std::size_t n);

bool is_valid_utf8(std::string_view text);
// The text with each maximal ill-formed sequence replaced by one U+FFFD, as browsers do.
std::string lossy_utf8(std::string_view bytes);

// The code point at `i`, moving `i` past it; an ill-formed sequence gives one U+FFFD, as lossy_utf8 does.
// `i` must be below the text's size.
char32_t next_char(std::string_view text, std::size_t& i);
// A code point as UTF-8, appended to `out`.
void append_utf8(std::string& out, char32_t c);

// Where `what` first occurs in `text` at or after `from`, or npos. Much faster than string_view::find
// over long text in which the first byte of `what` is common (a quote in JSON, say).
std::size_t find_text(std::string_view text, std::string_view what, std::size_t from = 0);

// Unicode white space (the White_Space property).
bool is_white_space(char32_t c);
// Without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);
// Without one trailing "\n", or one trailing "\r\n"; any other text as it is.
std::string_view trim_line_end(std::string_view text);
// Every run of white space (in the Unicode sense) as one space, none at the ends.
std::string fold_white_space(std::string_view text);
// The characters of a text, as next_char reads them.
std::size_t char_count(std::string_view text);
// The text before its first white-space character, and the text after that character (empty when the
// text has none).
std::pair<std::string_view, std::string_view> split_at_white_space(std::string_view text);
// The first `n` characters (code points).
std::string_view first_chars(std::string_view text, std::size_t n);
inline std::string first_chars_text(std::string_view text, std::size_t n) { return std::string(first_chars(text, n)); }

// Whether the text holds a control character other than tab, line feed and carriage return: a zero byte,
// an escape, DEL or one of the C1 controls. Text bound for a model's instructions is refused with one,
// since a zero byte there cuts everything after it.
bool has_control_chars(std::string_view text);

// Full Unicode lower-casing (a letter may become several); the input must be valid UTF-8.
std::string lower_text(std::string_view text);

// True for an address whose scheme is http or https, in any letter case.
bool is_web_url(std::string_view text);

// A UUID in any of its usual forms (8-4-4-4-12 or 32 hex digits, either case, in braces or as a URN) in
// its lower-case hyphenated form; nothing for anything else.
std::optional<std::string> uuid_form(std::string_view text);

// The words of a text: runs of characters that are not white space.
std::size_t count_words(std::string_view text);

}  // namespace corvella
