#include "far/far.h"

namespace corvella::far {

void sync_loop(std::shared_ptr<sync::Sync>) {}

}  // namespace corvella::far
