#include "far/far.h"

namespace corvella::far {

bool far_run_of_pane(Far&, std::string_view) { return false; }

void forward_drop_pane(Far&, std::string_view) {}

}  // namespace corvella::far
