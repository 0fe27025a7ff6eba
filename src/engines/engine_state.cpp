#include "engines/engine_state.h"

namespace corvella::engines {

void warm_router(std::shared_ptr<EngineState>) {}

void warm_reviewers(EngineState&) {}

void signal_running_turn(EngineState& engines, std::string_view pane) {
  StopRef stop;
  {
    std::lock_guard hold(engines.turns_lock);
    auto it = engines.running_turns.find(pane);
    if (it != engines.running_turns.end()) stop = it->second;
  }
  if (stop) stop->signal();  // outside the lock: the callbacks may take other locks
}

}  // namespace corvella::engines
