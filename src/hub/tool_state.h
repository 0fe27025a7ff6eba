#pragma once
// The local tool server's shared record. The server itself (its listener, doors and endpoint) is not
// built yet: start_tool_server makes the record and the "undo" folder but listens nowhere.
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "engines/news.h"
#include "util/stop.h"

#include "util/result.h"

namespace corvella::hub {

using RecycleBinMover = std::function<Result<>(const std::filesystem::path&)>;

// How a pane's tool calls are approved: the user answers each card (ask), the reviewer answers (auto),
// or everything runs (full).
enum class Approval { ask, reviewer, full };

// What the tool layer knows of a pane while its question runs.
struct PaneApproval {
  Approval mode = Approval::ask;
  std::string asked;  // the user's last message, which the reviewer is told the user asked for
};
struct PaneTools {
  std::filesystem::path folder;  // where the pane's tool calls work
  engines::NewsFn news;          // where they report
  StopRef stop = std::make_shared<StopHandle>();  // stops the pane's waiting tool calls
};

struct ToolState {
  std::filesystem::path undo_folder, pictures_folder, commands_file;
  RecycleBinMover recycle;
  std::string address;  // where the server listens; empty while the server is not built
  // Late-bound hooks, each set once by the set-up step, holding only weak references.
  std::mutex hooks_lock;
  std::function<void()> picture_hook, review_hook, browser_hook;
  // Per pane: the approval mode and the working folder. One lock for both.
  std::mutex panes_lock;
  std::map<std::string, PaneApproval, std::less<>> approvals;
  std::map<std::string, PaneTools, std::less<>> panes;
};

Result<std::shared_ptr<ToolState>> start_tool_server(const std::filesystem::path& data_folder,
                                                     RecycleBinMover recycle);

}  // namespace corvella::hub
