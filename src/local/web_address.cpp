/*
 * Turns the text of an address into a WebAddress and writes one back as text. parse_web_address
 * strips the text, reads the scheme and, for a special scheme, gives the authority to
 * read_authority and the remainder to read_path_and_rest, which fill the same WebAddress.
 * read_authority passes the host to parse_web_host, which tells a bracketed IPv6 address, an IPv4
 * address and a name apart and returns one spelling for each. The scheme must be in lower case
 * before the authority is read, because the default port is looked up by it. Text that does not
 * parse gives an empty optional, not a partly filled result.
 */
#include "local/web_address.h"

#include <glib.h>

#include <algorithm>
#include <vector>

#include "util/text.h"

namespace corvella::local {

namespace {

// ipv4_number stops counting here instead of overflowing. One more digit makes at most 16 * 2^40 +
// 15, which fits in 64 bits, and the largest limit in ipv4_host is 2^32, so a clamped number is
// refused there.
constexpr std::uint64_t too_big = std::uint64_t{1} << 40;  // past any part of an IPv4 address

// These tests know ASCII alone: the result does not depend on the locale, and a byte of a longer
// UTF-8 sequence is neither letter nor digit.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The parts are views into `text` and live no longer than its characters. Empty parts are kept:
// "1.2." gives "1", "2" and "", and an empty text gives one empty part, so back() is valid on the
// result.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto i = text.find(at);
    parts.push_back(text.substr(0, i));
    if (i == std::string_view::npos) return parts;
    text.remove_prefix(i + 1);
  }
}

// The prefix picks the radix: "0x10" is 16, "010" is 8 and "10" is 10. A digit outside the radix
// refuses the part, so "08" is no number, while a bare "0x" has no digits left and gives 0.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t n = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    n = std::min(too_big, n * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d));
  }
  return n;
}

// Looks at the last part alone, ignoring one final dot, to decide whether the host has to be an
// IPv4 address: "1.2.3.4." and "a.0x1" do, "1.2.com" does not.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Tested apart from ipv4_number because "09" is not valid octal. A host such as "a.09" must
  // still count as ending in a number, so that it is refused and not taken for a name.
  if (!last.empty() && std::ranges::all_of(last, is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::string ipv4_text(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
         "." + std::to_string(a & 255);
}

std::string ipv6_text(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written as "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // Starting from a length of 1 leaves a single zero piece written out, and the strict
    // comparison keeps the earlier of two equal runs.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  static constexpr char digits[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before the run has already written its own ":", so one more completes the "::";
      // at the start there is no such piece. The pieces 1,0,0,0,0,0,0,1 become "1:", ":" and "1".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string piece;
    // The test for an empty piece makes zero write one "0". Otherwise digits go in front until the
    // value runs out, so 0x0db8 gives "db8".
    for (unsigned v = a[i]; piece.empty() || v; v >>= 4) piece.insert(piece.begin(), digits[v & 15]);
    out += piece;
    if (i < 7) out += ':';
  }
  return out;
}

// Code points that no domain may hold, after its percent-escapes are decoded.
bool forbidden_in_domain(unsigned char c) {
  // A "%" still present here belonged to no valid escape or came from decoding "%25"; either way
  // the host is refused.
  if (c <= 0x20 || c == 0x7F || c == '%') return true;
  return std::string_view("#/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// Decodes once and does not look at its own output again: "%2541" gives "%41", not "A". A "%"
// without two hex digits after it is copied, for forbidden_in_domain to catch.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The domain in its ASCII form: letters in lower case, and a name in other scripts in its "xn--" form.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // Given a length, g_utf8_validate also refuses a NUL byte, so a decoded "%00" does not reach
  // c_str() below, where it would cut the name short.
  if (!g_utf8_validate(domain.data(), static_cast<gssize>(domain.size()), nullptr)) return std::nullopt;
  // A name in plain ASCII skips GLib's conversion, so an "xn--" label passes through without being
  // decoded.
  if (std::ranges::all_of(domain, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out = domain;
    std::ranges::transform(out, out.begin(), lower);
    return out;
  }
  gchar* ascii = g_hostname_to_ascii(domain.c_str());
  if (!ascii) return std::nullopt;
  std::string out(ascii);
  g_free(ascii);
  std::ranges::transform(out, out.begin(), lower);
  // GLib drops a final dot, which the address keeps.
  if (domain.ends_with('.') && !out.ends_with('.')) out += '.';
  return out;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Bytes above 0x7E are escaped one at a time, so "é" in UTF-8 becomes "%C3%A9". None of the four
// escape sets holds "%", so escapes already in the text stay as they are.
bool in_path_escape_set(unsigned char c) {
  return c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
         c == '`' || c == '{' || c == '}';
}

bool in_query_escape_set(unsigned char c) {
  return c < 0x21 || c > 0x7E || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}

bool in_fragment_escape_set(unsigned char c) {
  return c < 0x21 || c > 0x7E || c == '"' || c == '<' || c == '>' || c == '`';
}

bool in_userinfo_escape_set(unsigned char c) {
  // Adds the separators of an authority, so that a ":" or "@" inside a user name or password does
  // not act as one when the address is written out.
  return in_path_escape_set(c) || std::string_view("/:;=@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

void append_escaped(std::string& out, char c, bool (*escape)(unsigned char)) {
  static constexpr char digits[] = "0123456789ABCDEF";
  auto b = static_cast<unsigned char>(c);
  if (!escape(b)) {
    out += c;
    return;
  }
  out += '%';
  out += digits[b >> 4];
  out += digits[b & 15];
}

// The path keeps its escapes, so a dot segment has to be recognised in its escaped spelling too.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  std::string t(s);
  std::ranges::transform(t, t.begin(), lower);
  return t == ".." || t == ".%2e" || t == "%2e." || t == "%2e%2e";
}

}  // namespace

std::optional<std::uint32_t> ipv4_host(std::string_view host, bool* invalid) {
  if (invalid) *invalid = false;
  if (host.empty() || !ends_in_number(host)) return std::nullopt;
  // Set before the checks and cleared on success, so each early return in between reports a bad
  // address and not a name: "1.2.3.4.5" leaves it true.
  if (invalid) *invalid = true;
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills all the bytes the others leave; as the third of three it may reach
  // 65535. "10.1.2" is 10 * 2^24 + 1 * 2^16 + 2, that is 10.1.0.2.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t value = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  if (invalid) *invalid = false;
  return static_cast<std::uint32_t>(value);
}

std::optional<std::array<std::uint16_t, 8>> ipv6_host(std::string_view s) {
  std::array<std::uint16_t, 8> a{};
  // `piece` is the next slot to fill. `compress` is the slot after the "::", or -1 while none has
  // been seen. The "::" takes a slot itself, so it stands for at least one zero piece.
  int piece = 0, compress = -1;
  std::size_t p = 0;
  // Looking past the end gives NUL, which spares the bounds checks. A real NUL in the text fits no
  // branch and is refused.
  auto at = [&](std::size_t i) { return i < s.size() ? s[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < s.size()) {
    if (piece == 8) return std::nullopt;
    if (s[p] == ':') {
      // The ":" that ends a piece is consumed with that piece, so one found here is the second of
      // a pair. Two "::" would leave the length of each run open.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < s.size() && hex_value(s[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(s[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex begin a dotted IPv4 tail, so they are read again as decimal.
      // The tail fills two slots and can start no later than slot 6.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (p < s.size()) {
        int part = -1;
        if (seen > 0) {
          if (s[p] == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int d = s[p] - '0';
          if (part == -1) part = d;
          else if (part == 0) return std::nullopt;
          else part = part * 10 + d;
          if (part > 255) return std::nullopt;
          ++p;
        }
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single ":" must have something after it, so "1:2:" is refused while "1::" goes on.
      if (p >= s.size()) return std::nullopt;
    } else if (p < s.size()) {
      return std::nullopt;
    }
    a[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // The pieces read after the "::" move to the end, last one first, trading places with zeros.
    // "::1" leaves 1 in slot 1 with `piece` 2 and `compress` 1, so one swap puts it in slot 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return a;
}

std::optional<std::string> parse_web_host(std::string_view text) {
  if (text.starts_with('[')) {
    if (!text.ends_with(']') || text.size() < 2) return std::nullopt;
    auto a = ipv6_host(text.substr(1, text.size() - 2));
    if (!a) return std::nullopt;
    return "[" + ipv6_text(*a) + "]";
  }
  auto ascii = domain_to_ascii(percent_decode(text));
  if (!ascii || ascii->empty()) return std::nullopt;
  if (std::ranges::any_of(*ascii, [](char c) { return forbidden_in_domain(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  bool invalid = false;
  if (auto v4 = ipv4_host(*ascii, &invalid)) return ipv4_text(*v4);
  if (invalid) return std::nullopt;
  return ascii;
}

namespace {

// The authority: user info, host and port. False when the address is not valid there.
bool read_authority(std::string_view authority, WebAddress& out) {
  // User info is everything before the last "@"; the first ":" in it starts the password.
  if (auto last_at = authority.rfind('@'); last_at != std::string_view::npos) {
    std::string info(authority.substr(0, last_at));
    bool in_password = false;
    for (std::size_t i = 0; i < info.size(); ++i) {
      // A later ":" belongs to the password and is escaped: "a:b:c@" gives the user name "a" and
      // the password "b%3Ac".
      if (info[i] == ':' && !in_password) {
        in_password = true;
        continue;
      }
      append_escaped(in_password ? out.password : out.username, info[i], in_userinfo_escape_set);
    }
    authority.remove_prefix(last_at + 1);
    if (authority.empty()) return false;
  }

  // The port follows the last ":" outside brackets.
  std::size_t colon = std::string_view::npos;
  // Keeps the colons of an IPv6 address from being taken for the port's. The scan stops at the
  // first colon outside brackets, so "h:1:2" has the port text "1:2", which fails the digit test.
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host_text = authority.substr(0, colon);
  if (host_text.empty()) return false;
  auto host = parse_web_host(host_text);
  if (!host) return false;
  out.host = std::move(*host);
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    if (!std::ranges::all_of(port, is_digit)) return false;
    // A ":" with nothing after it is accepted and means no port.
    if (!port.empty()) {
      std::uint32_t n = 0;
      for (char c : port) {
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so n stays below 655360 and cannot wrap, however long the text
        // is. Leading zeros are harmless: "0080" is 80.
        if (n > 65535) return false;
      }
      if (default_port(out.scheme) != n) out.port = static_cast<std::uint16_t>(n);
    }
  }
  return true;
}

// The path from `p` on, with "." and ".." taken out, then the query and the fragment.
void read_path_and_rest(const std::string& s, std::size_t p, WebAddress& out) {
  // Each element is the text that follows one "/"; an empty last element stands for a final slash.
  std::vector<std::string> segments;
  std::string buffer;
  for (;; ++p) {
    char c = p < s.size() ? s[p] : '\0';
    // The loop takes one step past the text, so that the end closes the last segment just as "?"
    // or "#" does.
    bool at_end = p >= s.size();
    if (at_end || c == '/' || c == '\\' || c == '?' || c == '#') {
      bool slash = c == '/' || c == '\\';
      // Without a slash after it, ".." also leaves an empty segment: "a/b/.." drops "b" and gives
      // "/a/". At the root there is nothing to drop, so "../x" gives "/x".
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (!slash) segments.emplace_back();
      } else if (is_single_dot(buffer) && !slash) {
        segments.emplace_back();
      } else if (!is_single_dot(buffer)) {
        segments.push_back(buffer);
      }
      buffer.clear();
      if (at_end) break;
      if (c == '?') {
        out.has_query = true;
        std::size_t hash = s.find('#', p);
        // Without a fragment `hash` is npos, the largest value, and min ends the query at the end
        // of the text. A further "?" is part of the query.
        for (std::size_t q = p + 1; q < std::min(hash, s.size()); ++q) append_escaped(out.query, s[q], in_query_escape_set);
        if (hash != std::string::npos) {
          out.has_fragment = true;
          for (std::size_t f = hash + 1; f < s.size(); ++f) append_escaped(out.fragment, s[f], in_fragment_escape_set);
        }
        break;
      }
      if (c == '#') {
        out.has_fragment = true;
        for (std::size_t f = p + 1; f < s.size(); ++f) append_escaped(out.fragment, s[f], in_fragment_escape_set);
        break;
      }
      continue;
    }
    auto b = static_cast<unsigned char>(c);
    if (in_path_escape_set(b)) {
      static constexpr char digits[] = "0123456789ABCDEF";
      buffer += '%';
      buffer += digits[b >> 4];
      buffer += digits[b & 15];
    } else {
      buffer += c;
    }
  }
  for (const auto& seg : segments) out.path += "/" + seg;
  if (out.path.empty()) out.path = "/";
}

}  // namespace

std::optional<WebAddress> parse_web_address(std::string_view raw) {
  // Control characters and spaces at either end go, and tabs and line breaks anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // Done before anything is read, so a line break in the middle of a scheme or host does not split
  // it.
  std::string s;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') s += c;

  WebAddress out;
  std::size_t p = 0;
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  while (p < s.size() && (is_alpha(s[p]) || is_digit(s[p]) || s[p] == '+' || s[p] == '-' || s[p] == '.')) ++p;
  if (p >= s.size() || s[p] != ':') return std::nullopt;
  out.scheme = s.substr(0, p);
  std::ranges::transform(out.scheme, out.scheme.begin(), lower);
  ++p;
  // For another scheme the host and path stay empty, and the text after the ":" is not checked.
  if (!is_special(out.scheme)) {
    out.opaque = s.substr(p);
    return out;
  }
  out.special = true;

  while (p < s.size() && (s[p] == '/' || s[p] == '\\')) ++p;
  auto ends_authority = [](char c) { return c == '/' || c == '\\' || c == '?' || c == '#'; };
  std::size_t end = p;
  while (end < s.size() && !ends_authority(s[end])) ++end;
  if (!read_authority(std::string_view(s).substr(p, end - p), out)) return std::nullopt;

  // The first "/" only starts the path; an address without one still has the path "/".
  read_path_and_rest(s, end < s.size() && (s[end] == '/' || s[end] == '\\') ? end + 1 : end, out);
  return out;
}

std::string serialize_web_address(const WebAddress& a) {
  if (!a.special) return a.scheme + ":" + a.opaque;
  std::string out = a.scheme + "://";
  // A password without a user name is still written, as ":pw@". With both empty the "@" goes too.
  if (!a.username.empty() || !a.password.empty()) {
    out += a.username;
    if (!a.password.empty()) out += ":" + a.password;
    out += '@';
  }
  out += a.host;
  if (a.port) out += ":" + std::to_string(*a.port);
  out += a.path;
  // The flags decide, not the text, so a bare "?" or "#" at the end of an address is kept.
  if (a.has_query) out += "?" + a.query;
  if (a.has_fragment) out += "#" + a.fragment;
  return out;
}

}  // namespace corvella::local
