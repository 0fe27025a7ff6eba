#pragma once
// JSON over Boost.JSON. Objects keep their keys in the order read, a changed key keeps its place,
// a new key goes to the end, and an erased key takes the last key's place (boost::json::object's own rules).
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvella {

namespace json = boost::json;

// Strict parse of one JSON value: whitespace may follow it, nothing else; an empty text, a byte-order
// mark, comments and invalid UTF-8 are refused. The failure names the reason.
Result<json::value> parse_json(std::string_view text);

// Compact text: no blanks, no line breaks, characters beyond ASCII as they are.
std::string to_json(const json::value& v);

// Member lookups that never throw.
const json::value* member(const json::value& v, std::string_view key);
std::optional<std::string_view> text_member(const json::value& v, std::string_view key);
// An object would be copied into a temporary value, and the text would point into it once it is gone.
std::optional<std::string_view> text_member(const json::object& o, std::string_view key) = delete;
const json::value* member(const json::object& o, std::string_view key) = delete;
std::optional<bool> bool_member(const json::value& v, std::string_view key);
// Any JSON number as a real number.
std::optional<double> number_of(const json::value& v);
// A count as JSON holds it: a whole number not below 0 (never a real number, even one without a
// fraction); 0 for anything else, a missing value included.
std::uint64_t count_of(const json::value* v);

// The object under `key`, made (at the end) when absent. A member that is not an object is left as it is
// and gives nullptr, so a caller never overwrites data it does not understand by accident.
json::object* object_member(json::object& o, std::string_view key);

}  // namespace corvella
