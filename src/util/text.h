#pragma once
// Small text helpers shared by every area: base64, digests, UTF-8 and web addresses.
#include <optional>
#include <string>
#include <string_view>

namespace corvella {

// Standard base64 with "=" padding.
std::string base64_encode(std::string_view bytes);
// Only the canonical padded form decodes; anything else gives nothing.
std::optional<std::string> base64_decode(std::string_view text);

// SHA-256 of the bytes in lower-case hexadecimal (64 digits).
std::string sha256_hex(std::string_view bytes);

// The last `n` characters (code points) of a UTF-8 text; the whole text when it is shorter.
std::string last_chars(std::string_view text, std::size_t n);

bool is_valid_utf8(std::string_view text);
// The text with each maximal ill-formed sequence replaced by one U+FFFD, as browsers do.
std::string lossy_utf8(std::string_view bytes);

// True for an address whose scheme is http or https, in any letter case.
bool is_web_url(std::string_view text);

}  // namespace corvella
