/*
 * Converts between bytes and text and answers questions about a text's characters. The UTF-8
 * reading rests on two private functions: valid_sequence measures a well-formed character, and
 * ill_formed_length says how many bytes to pass over where there is none. next_char joins the two
 * into a step that moves at least one byte, so the trimming, folding and counting loops built on
 * it come to an end even on bad input. Functions that return a string_view point into the caller's
 * text, which must outlive the result.
 */
#include "util/text.h"
#include "util/control_chars.h"

#include <glib.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/url/parse.hpp>
#include <cstring>

namespace corvella {

std::string base64_encode(std::string_view bytes) {
  // Each started group of 3 bytes takes 4 characters: 4 bytes need 4 * ((4 + 2) / 3) = 8. The zero
  // byte that EVP_EncodeBlock writes after them falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock passes over white space at the ends of its input, so other characters are
  // refused here first.
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              c == '=';
    if (!ok) return std::nullopt;
  }
  // At most two "=" at the end count as padding; one left anywhere before them is refused below.
  std::size_t pad = 0;
  while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  if (text.substr(0, text.size() - pad).find('=') != std::string_view::npos) return std::nullopt;
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as bytes too: "TQ==" gives n = 3, and less a pad of 2 the
  // one byte "M" is left.
  out.resize(static_cast<std::size_t>(n) - pad);
  // Canonical form only: the bits that padding leaves unused must be zero.
  if (base64_encode(out) != text) return std::nullopt;
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string last_chars(std::string_view text, std::size_t n) {
  std::size_t pos = text.size();
  // Each round steps back one byte and then over continuation bytes to the lead byte, so a valid
  // text is not cut inside a character: the last 1 of "aé" is the two bytes of "é".
  for (std::size_t seen = 0; pos > 0 && seen < n; ++seen) {
    --pos;
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  }
  return std::string(text.substr(pos));
}

namespace {

// The length of the valid UTF-8 sequence at the front of `s`, or 0 when it is ill-formed there.
std::size_t valid_sequence(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The first byte is read without a size check, so `s` must not be empty.
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (k >= s.size() || b(k) < lo || b(k) > hi) return 0;
    // The narrowed range holds for the second byte alone; later ones may be anything from 80 to
    // BF.
    lo = 0x80, hi = 0xBF;
  }
  return need + 1;
}

// How many bytes of an ill-formed sequence one U+FFFD stands for: the lead byte and the continuation
// bytes that could still have begun a valid sequence with it.
std::size_t ill_formed_length(std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  std::size_t need = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
  unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
  unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
  std::size_t n = 1;
  // E2 82 before an "A" gives 2, so one U+FFFD stands for both and the "A" is still read as
  // itself. ED A0 gives 1, since A0 is above the 9F allowed after ED.
  for (; n <= need && n < s.size(); ++n) {
    auto d = static_cast<unsigned char>(s[n]);
    if (d < lo || d > hi) break;
    lo = 0x80, hi = 0xBF;
  }
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = valid_sequence(s.substr(i));
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    // Runs of plain ASCII, the usual case for paths and names, go over in one piece.
    std::size_t plain = i;
    while (plain < bytes.size() && static_cast<unsigned char>(bytes[plain]) < 0x80) ++plain;
    if (plain > i) {
      out.append(bytes.substr(i, plain - i));
      i = plain;
      continue;
    }
    std::size_t n = valid_sequence(bytes.substr(i));
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += ill_formed_length(bytes.substr(i));
    }
  }
  return out;
}

char32_t next_char(std::string_view s, std::size_t& i) {
  std::size_t n = valid_sequence(s.substr(i));
  if (!n) {
    i += ill_formed_length(s.substr(i));
    return U'\uFFFD';
  }
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The mask drops the length bits of the lead byte. For E2 82 AC, n is 3 and the mask 0F, which
  // leaves 2; the two steps below make it 0x82 and then 0x20AC.
  char32_t c = n == 1 ? byte(0) : byte(0) & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (byte(k) & 0x3F);
  i += n;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  static constexpr unsigned char lead[] = {0x00, 0xC0, 0xE0, 0xF0};
  // `tail` is the number of continuation bytes. U+00E9 has one: the lead is C0 | 3 = C3 and the
  // next byte 80 | 29 = A9. The result is valid UTF-8 only for a code point up to U+10FFFF that is
  // no surrogate.
  const int tail = c < 0x80 ? 0 : c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
  out += static_cast<char>(lead[tail] | (c >> (6 * tail)));
  for (int k = tail - 1; k >= 0; --k) out += static_cast<char>(0x80 | ((c >> (6 * k)) & 0x3F));
}

bool has_control_chars(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

std::string without_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A carriage return is dropped here although has_control_chars allows it, so "\r\n" becomes
    // "\n".
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) continue;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      // Passes over the second byte as well, which would otherwise stay behind as a stray
      // continuation byte.
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::size_t find_text(std::string_view text, std::string_view what, std::size_t from) {
  // Keeps text.size() - from below from wrapping round.
  if (from > text.size()) return std::string_view::npos;
  if (what.empty()) return from;
  if (what.size() > text.size() - from) return std::string_view::npos;
  const void* at = ::memmem(text.data() + from, text.size() - from, what.data(), what.size());
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) : std::string_view::npos;
}

std::string_view trim_line_end(std::string_view text) {
  if (text.ends_with("\r\n")) return text.substr(0, text.size() - 2);
  if (text.ends_with('\n')) return text.substr(0, text.size() - 1);
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t i = begin;
    if (!is_white_space(next_char(text, i))) break;
    begin = i;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    // The character must end exactly at `end`. In C2 A0 80 the step back reaches C2 and reads a
    // no-break space, but i stops one byte short of `end`, so the ill-formed tail is kept.
    if (!is_white_space(next_char(text, i)) || i != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::pair<std::string_view, std::string_view> split_at_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    // The white-space character is in neither half, but any that follow it stay: "a  b" gives "a"
    // and " b".
    if (is_white_space(next_char(text, i))) return {text.substr(0, at), text.substr(i)};
  }
  return {text, {}};
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < text.size(); ++count) next_char(text, i);
  return text.substr(0, i);
}

std::string lower_text(std::string_view text) {
  // The length is passed because a view need not end in a zero byte; the result is a new string
  // that g_free must release.
  gchar* lower = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out(lower);
  g_free(lower);
  return out;
}

bool is_web_url(std::string_view text) {
  auto u = boost::urls::parse_absolute_uri(text);
  if (!u) return false;
  auto id = u->scheme_id();
  return (id == boost::urls::scheme::http || id == boost::urls::scheme::https) && u->has_authority() &&
         !u->encoded_host().empty();
}

std::string fold_white_space(std::string_view text) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    char32_t c = next_char(text, i);
    if (is_white_space(c)) {
      // The space is only noted here and written before the next visible character, so a run at
      // either end leaves nothing: "  a \n b " becomes "a b".
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out.append(text.substr(at, i - at));
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) next_char(text, i);
  return n;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {
bool is_hex_digit(char c) { return hex_value(c) >= 0; }
char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::optional<std::string> uuid_form(std::string_view t) {
  // 45 is the 9 characters of "urn:uuid:" and a hyphenated form of 36; 38 is that form in braces.
  // What is left after either is 36 long, so 32 bare digits are taken only without a wrapping.
  if (t.size() == 45) {
    std::string head(t.substr(0, 9));
    for (char& ch : head) ch = ascii_lower_char(ch);
    if (head != "urn:uuid:") return std::nullopt;
    t.remove_prefix(9);
  } else if (t.size() == 38) {
    if (t.front() != '{' || t.back() != '}') return std::nullopt;
    t = t.substr(1, 36);
  }
  std::string digits;
  if (t.size() == 36) {
    for (std::size_t i = 0; i < t.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? t[i] != '-' : !is_hex_digit(t[i])) return std::nullopt;
      if (!dash) digits.push_back(ascii_lower_char(t[i]));
    }
  } else if (t.size() == 32) {
    for (char ch : t) {
      if (!is_hex_digit(ch)) return std::nullopt;
      digits.push_back(ascii_lower_char(ch));
    }
  } else {
    return std::nullopt;
  }
  // Both branches leave exactly 32 digits, so each substr starts within the string.
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20);
}

std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    bool white = is_white_space(next_char(text, i));
    // A word counts at its first character. An ill-formed sequence reads as U+FFFD, which is not
    // white space, so it is part of a word.
    if (!white && !in_word) ++words;
    in_word = !white;
  }
  return words;
}

}  // namespace corvella
