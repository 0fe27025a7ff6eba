#include "far/far.h"

namespace corvella::far {


}  // namespace corvella::far
