/*
 * Matches a JSON value against a record's field list and words the mismatch when it does not fit.
 * record_fields tries the array form, then the object form; any other kind ends in an error worded
 * by describe_json, which has float_text spell the doubles. Callers get pointers in the shape's
 * field order whichever form came in, and the types of the field values are not checked here.
 */
#include "util/records.h"

#include <charconv>
#include <cmath>

namespace corvella {

namespace {

// The shortest text that reads back as the same number, always with a point or an exponent so that
// it cannot be taken for an integer: 5.0, 0.25, 1e20, 1.5e-7.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Zero lies below the range for fixed notation and would otherwise come out as 0e0.
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  double size = std::fabs(d);
  if (size >= 1e-5 && size < 1e16) {
    auto end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed).ptr;
    std::string text(buf, end);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  auto end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  std::string text(buf, end);  // like 1.5e-07 or 1e+20
  auto e = text.find('e');
  std::string mantissa = text.substr(0, e);
  std::string_view exponent(text.c_str() + e + 1);
  bool negative = exponent.front() == '-';
  // The scientific form always carries a sign, so one character can go: 1.5e-07 leaves 07, then 7,
  // and gives 1.5e-7, while 1e+20 gives 1e20.
  exponent.remove_prefix(1);
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  return mantissa + "e" + (negative ? "-" : "") + std::string(exponent);
}

}  // namespace

std::string describe_json(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case json::kind::int64: return "integer `" + std::to_string(v.get_int64()) + "`";
    case json::kind::uint64: return "integer `" + std::to_string(v.get_uint64()) + "`";
    case json::kind::double_: return "floating point `" + float_text(v.get_double()) + "`";
    case json::kind::string: return "string " + json::serialize(v);
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
  }
  return "value";
}

Result<std::vector<const json::value*>> record_fields(const json::value& v, const RecordShape& shape) {
  std::vector<const json::value*> out(shape.fields.size(), nullptr);
  if (const auto* arr = v.if_array()) {
    // Only the fields past the array's end matter: with four fields and three elements, the array
    // passes if the fourth has a default.
    auto too_short = [&] {
      for (std::size_t i = arr->size(); i < shape.fields.size(); ++i)
        if (!shape.fields[i].has_default) return true;
      return false;
    };
    if (arr->size() > shape.fields.size() || too_short())
      return fail("invalid length " + std::to_string(arr->size()) + ", expected struct " + std::string(shape.name) +
                  " with " + std::to_string(shape.fields.size()) + " elements");
    for (std::size_t i = 0; i < arr->size(); ++i) out[i] = &(*arr)[i];
    return out;
  }
  if (const auto* obj = v.if_object()) {
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      // Keys the shape does not name are ignored, and a key holding JSON null counts as present,
      // so its pointer is not nullptr.
      out[i] = obj->if_contains(shape.fields[i].name);
      if (!out[i] && !shape.fields[i].has_default) return fail("missing field `" + std::string(shape.fields[i].name) + "`");
    }
    return out;
  }
  return fail("invalid type: " + describe_json(v) + ", expected struct " + std::string(shape.name));
}

}  // namespace corvella
