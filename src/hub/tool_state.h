#pragma once
// The local tool server's shared record. The server itself (its listener, doors and endpoint) is not
// built yet: start_tool_server makes the record and the "undo" folder but listens nowhere.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "util/result.h"

namespace corvella::hub {

using RecycleBinMover = std::function<Result<>(const std::filesystem::path&)>;

struct ToolState {
  std::filesystem::path undo_folder, pictures_folder, commands_file;
  RecycleBinMover recycle;
  std::string address;  // where the server listens; empty while the server is not built
  // Late-bound hooks, each set once by the set-up step, holding only weak references.
  std::mutex hooks_lock;
  std::function<void()> picture_hook, review_hook, browser_hook;
};

Result<std::shared_ptr<ToolState>> start_tool_server(const std::filesystem::path& data_folder,
                                                     RecycleBinMover recycle);

}  // namespace corvella::hub
