/*
 * Converts the map of Seen records to and from the JSON text of burn.json. Reading checks every
 * value and gives either the whole map or nothing, so one bad row is enough to refuse it all.
 * Writing builds the text by hand, with rows and marks as bare arrays whose meaning lies in their
 * order, so the writer and the readers must change together. Numbers are written so that they read
 * back as the same value and kind.
 */
#include "burn/seen_file.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "util/json.h"

namespace corvella::burn {

namespace {

// Integers as burn.json holds them: written without fraction or exponent.
bool unsigned_at(const json::value& v, std::uint64_t& out) {
  // Boost.JSON parses a whole number as int64 when it fits and as uint64 only above that, so a
  // plain 5 arrives as int64 and both kinds have to be taken.
  if (v.is_uint64()) return out = v.get_uint64(), true;
  if (v.is_int64() && v.get_int64() >= 0) return out = static_cast<std::uint64_t>(v.get_int64()), true;
  return false;
}

bool signed_at(const json::value& v, std::int64_t& out) {
  if (v.is_int64()) return out = v.get_int64(), true;
  // Anything above 9223372036854775807 is refused, as the cast would turn it negative.
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return out = static_cast<std::int64_t>(v.get_uint64()), true;
  return false;
}

// Each row is exactly five integers in the order key, t, fresh, out, again. On false, `out` may
// already hold the rows before the bad one, so the caller has to discard it.
bool read_rows(const json::value& v, std::vector<UseRow>& out) {
  const auto* rows = v.if_array();
  if (!rows) return false;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    const auto* a = r.if_array();
    UseRow row;
    if (!a || a->size() != 5 || !unsigned_at((*a)[0], row.key) || !signed_at((*a)[1], row.t) ||
        !unsigned_at((*a)[2], row.fresh) || !unsigned_at((*a)[3], row.out) || !unsigned_at((*a)[4], row.again))
      return false;
    out.push_back(row);
  }
  return true;
}

bool read_marks(const json::value& v, std::vector<LimitSample>& out) {
  const auto* marks = v.if_array();
  if (!marks) return false;
  for (const auto& m : *marks) {
    const auto* a = m.if_array();
    LimitSample mark;
    if (!a || a->size() != 3 || !signed_at((*a)[0], mark.t) || !(*a)[1].is_number() || !signed_at((*a)[2], mark.resets))
      return false;
    mark.used = (*a)[1].to_number<double>();
    // An infinite percent would be written back as "inf", which is not JSON and would make the
    // whole file unreadable.
    if (!std::isfinite(mark.used)) return false;
    out.push_back(mark);
  }
  return true;
}

// Takes an object with the four names, or an array of exactly four in the order to, total, rows,
// marks. For any other form the pointers stay null and the result is false.
bool read_seen(const json::value& v, Seen& seen) {
  const json::value *to = nullptr, *total = nullptr, *rows = nullptr, *marks = nullptr;
  if (const auto* o = v.if_object()) {
    to = o->if_contains("to"), total = o->if_contains("total");
    rows = o->if_contains("rows"), marks = o->if_contains("marks");
  } else if (const auto* a = v.if_array(); a && a->size() == 4) {
    to = &(*a)[0], total = &(*a)[1], rows = &(*a)[2], marks = &(*a)[3];
  }
  return to && total && rows && marks && unsigned_at(*to, seen.to) && unsigned_at(*total, seen.total) &&
         read_rows(*rows, seen.rows) && read_marks(*marks, seen.marks);
}

template <class N>
void put(std::string& out, N n) {
  // Room enough for any 64-bit integer, which needs at most 20 characters, so the error code of
  // to_chars is not looked at.
  char digits[32];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

void put_real(std::string& out, double d) {
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, d).ptr;
  std::string_view shown(digits, end - digits);
  out.append(shown);
  // "42" would read back as an integer; the percent stays a floating-point number.
  if (shown.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

}  // namespace

// Nothing means another shape, which differs from an empty map: load_seen_map copies the section
// aside only in the first case.
std::optional<SeenMap> read_seen_map(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  SeenMap map;
  for (const auto& [name, value] : v.get_object()) {
    Seen seen;
    if (!read_seen(value, seen)) return std::nullopt;
    map.insert_or_assign(std::string(name), std::move(seen));
  }
  return map;
}

// Here text that does not parse and JSON of another shape both give an empty map, so the caller
// cannot tell them from a file that holds no entries.
SeenMap parse_seen_map(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return {};
  auto map = read_seen_map(*v);
  return map ? std::move(*map) : SeenMap();
}

std::string seen_map_text(const SeenMap& map) {
  std::string out = "{";
  bool first_file = true;
  for (const auto& [path, seen] : map) {
    if (!first_file) out += ',';
    first_file = false;
    // Serialized as a JSON string, so that a quote or backslash in a path is escaped and cannot
    // end the name early.
    out += json::serialize(json::string_view(path));
    out += R"(:{"to":)";
    put(out, seen.to);
    out += R"(,"total":)";
    put(out, seen.total);
    out += R"(,"rows":[)";
    for (std::size_t i = 0; i < seen.rows.size(); ++i) {
      // A row with key 5, t 3600, fresh 7, out 2 and again 1 becomes [5,3600,7,2,1], the order
      // that read_rows expects.
      const UseRow& r = seen.rows[i];
      out += i ? ",[" : "[";
      put(out, r.key), out += ',', put(out, r.t), out += ',', put(out, r.fresh), out += ',', put(out, r.out);
      out += ',', put(out, r.again), out += ']';
    }
    out += R"(],"marks":[)";
    for (std::size_t i = 0; i < seen.marks.size(); ++i) {
      const LimitSample& m = seen.marks[i];
      out += i ? ",[" : "[";
      put(out, m.t), out += ',', put_real(out, m.used), out += ',', put(out, m.resets), out += ']';
    }
    out += "]}";
  }
  out += '}';
  return out;
}

}  // namespace corvella::burn
