#include "far/far.h"

namespace corvella::far {

void sync_loop(const std::shared_ptr<sync::Sync>&) {}

}  // namespace corvella::far
