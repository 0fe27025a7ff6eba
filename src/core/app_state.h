#pragma once
// corvella::App, the shared application record, with its members in their fixed order.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/burn_records.h"
#include "core/engine_state.h"
#include "core/runtime.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/stop.h"

namespace corvella {

namespace voice {
struct TalkState;
}
namespace rules {
struct SkillsList;
}
namespace hub {
struct ToolState;
}

struct App {
  StoreHandle store;
  Runtime* runtime = nullptr;  // the run's async runtime, which outlives every task
  std::shared_ptr<rules::SkillsList> skills;
  std::shared_ptr<voice::TalkState> talk_back;
  // What the scan of the agent programs' transcript files keeps between scans.
  burn::SeenCache seen_cache;
  std::shared_ptr<hub::ToolState> tools;
  std::shared_ptr<engines::EngineState> engines;
  ModelCache models;
  // The answers on a company's HTTP API that run now: pane id -> the answer's stop handle.
  std::mutex api_stops_lock;
  std::map<std::string, StopRef, std::less<>> api_stops;
};

}  // namespace corvella
