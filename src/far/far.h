#pragma once
// Work on the user's other computers: the state of the work this computer does for them and asks of them,
// the sync loop that keeps their data in step, and the commands that reach them.
#include <memory>
#include <string_view>

#include "core/commands.h"
#include "far/work_state.h"
#include "sync/sync.h"

namespace corvella::far {

struct Far {
  std::weak_ptr<Application> app;
  std::shared_ptr<sync::Sync> sync;
  // Shared, so that the record stays a plain value the set-up step can make.
  std::shared_ptr<WorkTables> work = std::make_shared<WorkTables>();
};

// Starts the sync loop on the application's async runtime (see sync_loop.h), and hands the poke of one
// paired computer down to the sync state.
void sync_loop(const std::shared_ptr<sync::Sync>& sync);

// When the pane's answer runs on another computer, fires that answer's cancel token and says so.
bool far_run_of_pane(Far& far, std::string_view pane);

// Stops the pane's answer on another computer, forgets which computer worked on the pane and tells
// that one to drop it, without waiting.
void forward_drop_pane(Far& far, std::string_view pane);

// The `drop_pane` command {pane}: a pane the page no longer uses stops its answer and ends its Claude,
// Codex and Gemini sessions, and with them their doors, and forgets its screen state.
Result<json::value> drop_pane(Context& ctx);

}  // namespace corvella::far
