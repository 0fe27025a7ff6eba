#pragma once
// corvella::App, the shared application record, with its members in their fixed order.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engines/engine_state.h"
#include "hub/tool_state.h"
#include "store/settings.h"
#include "store/store.h"

namespace corvella {

// Set once when a pane's work should stop; everything that runs for the pane watches it.
struct StopSignal {
  std::atomic<bool> stopped{false};
};

struct App {
  StoreHandle store;
  // The table that the scan of the agent programs' transcript files keeps between scans.
  std::mutex usage_scan_lock;
  std::optional<json::value> usage_scan;
  std::shared_ptr<hub::ToolState> tools;
  std::shared_ptr<engines::EngineState> engines;
  ModelCache models;
  std::mutex stops_lock;
  std::map<std::string, std::shared_ptr<StopSignal>, std::less<>> stops;  // pane id -> its stop signal
};

}  // namespace corvella
