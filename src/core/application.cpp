/*
 * Answers from the process environment each time it is asked.
 */
#include "core/application.h"

#include <cstdlib>

namespace corvella {

bool hidden_run() { return std::getenv("CORVELLA_HIDDEN") != nullptr; }

}  // namespace corvella
