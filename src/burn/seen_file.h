#pragma once
// burn.json: the Seen map between runs, one compact JSON object of path text -> {to, total, rows, marks}.
// It is read strictly: anything out of shape makes the whole map empty, so every recent transcript is
// read again from its start and the file is written anew (after the data store kept a copy aside).
#include <optional>
#include <string>
#include <string_view>

#include "core/burn_records.h"
#include "util/json.h"

namespace corvella::burn {

inline constexpr std::string_view seen_section = "burn";  // the store's name for burn.json

// The map that the value holds, or nothing when it is out of shape.
std::optional<SeenMap> read_seen_map(const json::value& v);

// The map that the text holds, or an empty map for any text out of shape.
SeenMap parse_seen_map(std::string_view text);

// The compact text of the map, in the map's order; `used` always as a floating-point number.
std::string seen_map_text(const SeenMap& map);

}  // namespace corvella::burn
