#include "engines/engine_state.h"

namespace corvella::engines {

void warm_router(std::shared_ptr<EngineState>) {}

}  // namespace corvella::engines
