#pragma once
// The browser panes. Not built yet: the state holds what the set-up step gives it.
#include <filesystem>
#include <memory>

#include "store/store.h"
#include "tools/tool_state.h"

namespace corvella {
struct Application;
}

namespace corvella::browser {

struct Browser {
  std::weak_ptr<Application> app;
  std::filesystem::path folder;  // "browser" in the data folder, made when a pane first needs it
  std::shared_ptr<hub::ToolState> tools;
  StoreHandle store;
  std::weak_ptr<Browser> self;
};

}  // namespace corvella::browser
