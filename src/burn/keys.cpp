/*
 * Turns a list of texts into a number that can serve as a key, and an RFC 3339 time into whole
 * seconds since the Unix epoch. The two functions are independent and keep no state.
 */
#include "burn/keys.h"

#include <chrono>
#include <cstring>
#include <string>

#include "util/safe.h"

namespace corvella::burn {

std::uint64_t row_key(std::initializer_list<std::string_view> texts) {
  std::string bytes;
  std::size_t size = 8;
  for (auto t : texts) size += t.size() + 1;
  bytes.reserve(size);
  const std::uint64_t count = texts.size();
  // The count goes in lowest byte first, then each text with an end byte. 0xff does not occur in
  // UTF-8, so "ab", "c" and "a", "bc" give different bytes.
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((count >> (8 * i)) & 0xff));
  for (auto t : texts) {
    bytes.append(t);
    bytes.push_back('\xff');
  }
  // Dropping 11 of 64 bits leaves 53, which a double holds exactly.
  return tools::siphash(bytes, 0, 0, 1, 3) >> 11;
}

namespace {

// `n` decimal digits at `at`, or -1.
int digits(std::string_view s, std::size_t at, std::size_t n) {
  // Short input gives -1 too, so callers need no length check of their own.
  if (at + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<std::int64_t> rfc3339_seconds(std::string_view s) {
  // Fixed positions up to the seconds: 0000-00-00T00:00:00
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60)
    return std::nullopt;
  namespace c = std::chrono;
  const c::year_month_day date{c::year(year), c::month(static_cast<unsigned>(month)), c::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  std::size_t i = 19;
  if (s[i] == '.') {
    // The fraction needs at least one digit and is then ignored: .999 adds nothing.
    const std::size_t first = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == first) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    const int oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59 || i + 3 >= s.size() || s[i + 3] != ':') return std::nullopt;
    offset = (s[i] == '-' ? -1 : 1) * (std::int64_t{oh} * 3600 + std::int64_t{om} * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const std::int64_t days = c::sys_days(date).time_since_epoch().count();
  // The offset is subtracted to reach UTC: 01:00:00+01:00 on the epoch day gives 3600 - 3600 = 0.
  // A leap second counts as 59, so 23:59:60 equals 23:59:59.
  return days * 86'400 + std::int64_t{hour} * 3'600 + std::int64_t{minute} * 60 + (second == 60 ? 59 : second) - offset;
}

}  // namespace corvella::burn
