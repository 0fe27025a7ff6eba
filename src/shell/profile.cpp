#include "shell/profile.h"

#include <cstdlib>

#include "util/text.h"

namespace corvella {

namespace {

// The variable's value when it could name the user; a name with blanks around it is kept as it is.
const char* usable_name(const char* variable) {
  const char* value = std::getenv(variable);
  if (!value || !is_valid_utf8(value) || trim_white_space(value).empty()) return nullptr;
  return value;
}

}  // namespace

Result<json::value> profile(Context&) {
  const char* name = usable_name("USERNAME");
  if (!name) name = usable_name("USER");
  return json::object{{"name", name ? name : "You"}, {"quiet", hidden_run()}};
}

}  // namespace corvella
