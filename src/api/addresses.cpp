/*
 * Maps an engine kind to the base address its requests start from, with a fake taking over in test
 * runs.
 */
#include "api/addresses.h"

#include <cstdlib>

namespace corvella::api {

std::string company_api_base(std::string_view kind) {
  if (std::getenv("CORVELLA_TEST")) {
    if (const char* fake = std::getenv("CORVELLA_TEST_API"); fake && *fake) {
      std::string base = fake;
      while (base.ends_with('/')) base.pop_back();
      return base;
    }
  }
  if (kind == "claude") return "https://api.anthropic.com";
  if (kind == "codex") return "https://api.openai.com";
  return "https://generativelanguage.googleapis.com";
}

}  // namespace corvella::api
