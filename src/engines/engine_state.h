#pragma once
// The chat engines' shared record. The engines are not built yet; the record holds what the set-up
// step gives it.
#include <memory>

#include "hub/tool_state.h"
#include "store/store.h"

namespace corvella::engines {

struct EngineState {
  StoreHandle store;
  std::shared_ptr<hub::ToolState> tools;
};

// Keeps a Claude Code process ready for the Auto router; nothing to keep until the engines are built.
void warm_router(std::shared_ptr<EngineState> engines);

}  // namespace corvella::engines
