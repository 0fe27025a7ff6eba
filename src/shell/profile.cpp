#include "shell/profile.h"

#include <cstdlib>

#include "util/text.h"

namespace corvella {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Whether a valid UTF-8 text holds anything but Unicode white space.
bool has_non_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t len = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? byte : byte & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!is_white_space(c)) return true;
    i += len;
  }
  return false;
}

// The variable's value when it could name the user; a name with blanks around it is kept as it is.
const char* usable_name(const char* variable) {
  const char* value = std::getenv(variable);
  if (!value || !is_valid_utf8(value) || !has_non_blank(value)) return nullptr;
  return value;
}

}  // namespace

Result<json::value> profile(Context&) {
  const char* name = usable_name("USERNAME");
  if (!name) name = usable_name("USER");
  return json::object{{"name", name ? name : "You"}, {"quiet", hidden_run()}};
}

}  // namespace corvella
