#include "tools/pane_tools.h"

namespace corvella::tools {

void set_pane_approval(hub::ToolState& tools, std::string_view pane, std::string_view mode, std::string_view asked) {
  hub::PaneApproval record;
  record.mode = mode == "auto" ? hub::Approval::reviewer : mode == "full" ? hub::Approval::full : hub::Approval::ask;
  record.asked = std::string(asked);
  std::lock_guard hold(tools.panes_lock);
  tools.approvals.insert_or_assign(std::string(pane), std::move(record));
}

hub::PaneApproval pane_approval(hub::ToolState& tools, std::string_view pane) {
  std::lock_guard hold(tools.panes_lock);
  auto it = tools.approvals.find(pane);
  return it == tools.approvals.end() ? hub::PaneApproval{} : it->second;
}

void set_pane_tool_folder(hub::ToolState& tools, std::string_view pane, std::filesystem::path folder,
                          engines::NewsFn news) {
  hub::PaneTools record;
  record.folder = std::move(folder);
  record.news = std::move(news);
  std::lock_guard hold(tools.panes_lock);
  tools.panes.insert_or_assign(std::string(pane), std::move(record));
}

void forget_pane_tools(hub::ToolState& tools, std::string_view pane) {
  StopRef stop;
  {
    std::lock_guard hold(tools.panes_lock);
    auto it = tools.panes.find(pane);
    if (it == tools.panes.end()) return;
    stop = it->second.stop;
    tools.panes.erase(it);
  }
  stop->signal();
}

}  // namespace corvella::tools
