#pragma once
// The two JSON forms in which the program's records are read: an object of named fields, or an array
// of the fields in their declared order. The owners of the records give their shapes; this reader gives
// each field's value (nullptr for a field left to its default) or the reader's error text.
#include <span>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace corvella {

struct RecordField {
  std::string_view name;
  bool has_default = false;  // may be missing from the object and from the end of a short array
};

struct RecordShape {
  std::string_view name;  // as in "struct Task"
  std::span<const RecordField> fields;
};

// Errors read like "invalid type: string \"x\", expected struct Pick",
// "invalid length 3, expected struct Pick with 4 elements" and "missing field `model`".
Result<std::vector<const json::value*>> record_fields(const json::value& v, const RecordShape& shape);
// The pointers point into `v`, so a temporary would leave them dangling once the statement ends.
Result<std::vector<const json::value*>> record_fields(json::value&& v, const RecordShape& shape) = delete;

// What a value is, as those texts name it: "null", "boolean `true`", "integer `5`", "string \"x\"", ...
std::string describe_json(const json::value& v);

}  // namespace corvella
