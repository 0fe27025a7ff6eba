#pragma once
// Self-update. Not built yet: the state is idle and the timer never looks.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "store/store.h"

namespace corvella {
struct Application;

// The running program file and its modification time when the run started; no path when either
// could not be read.
struct ExeTime {
  std::optional<std::filesystem::path> path;
  std::filesystem::file_time_type modified{};
};

ExeTime read_exe_time();

struct UpdatesState {
  std::weak_ptr<Application> app;
  std::string feed;  // the update feed's address
  StoreHandle store;
  std::mutex state_lock;
  json::value state = json::object{{"state", "idle"}};
  std::mutex text_lock;
  std::string text;
  std::optional<std::filesystem::file_time_type> started_modified;
};

// The update host is a setting of the build.
inline constexpr const char* update_feed = "https://updates.corvella.invalid/updates/latest.json";

void update_timer_task(const std::shared_ptr<UpdatesState>& updates);

}  // namespace corvella
