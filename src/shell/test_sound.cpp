/*
 * Presence alone counts: a variable set to empty text still passes.
 */
#include "shell/test_sound.h"

#include <cstdlib>

namespace corvella {

std::shared_ptr<TestSound> make_test_sound() {
  if (!std::getenv("CORVELLA_HIDDEN") || !std::getenv("CORVELLA_TEST")) return nullptr;
  return std::make_shared<TestSound>();
}

}  // namespace corvella
