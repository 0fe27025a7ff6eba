#pragma once
// The two small codecs that the transcript readers rely on: the row key of a use event and RFC 3339 times.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace corvella::burn {

// SipHash-1-3 with both keys 0 over the count of texts (8 bytes, little-endian) and each text followed
// by one 0xFF byte, shifted right by 11 so that the key fits a double exactly (below 2^53).
std::uint64_t row_key(std::initializer_list<std::string_view> texts);

// "YYYY-MM-DD(T|t| )hh:mm:ss[.frac](Z|z|±hh:mm)" and nothing more, as whole seconds since 1970 UTC; the
// fraction is dropped and a leap second counts as :59. Nothing for any other text.
std::optional<std::int64_t> rfc3339_seconds(std::string_view text);

}  // namespace corvella::burn
