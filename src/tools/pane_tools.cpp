/*
 * Keeps two tables by pane: the approval settings, and the running turn that the tools work under.
 * Starting a turn copies the pane's current approval into it, so the approval has to be set first.
 * Tools then find the turn by pane and folder and send status and steps through its news function.
 * Each table has its own lock.
 */
#include "tools/pane_tools.h"

#include <vector>

namespace corvella::tools {

namespace fs = std::filesystem;

void set_pane_approval(hub::ToolState& tools, std::string_view pane, std::string_view mode, std::string_view asked) {
  hub::PaneApproval record;
  // Any mode other than "auto" or "full" falls back to asking the user.
  record.mode = mode == "auto" ? hub::Approval::reviewer : mode == "full" ? hub::Approval::full : hub::Approval::ask;
  record.asked = std::string(asked);
  std::lock_guard hold(tools.approvals_lock);
  tools.approvals.insert_or_assign(std::string(pane), std::move(record));
}

hub::PaneApproval pane_approval(hub::ToolState& tools, std::string_view pane) {
  std::lock_guard hold(tools.approvals_lock);
  auto it = tools.approvals.find(pane);
  // Returns a copy, usable after the lock is gone; an unknown pane gets the default record.
  return it == tools.approvals.end() ? hub::PaneApproval{} : it->second;
}

void set_pane_tool_folder(hub::ToolState& tools, std::string_view pane, fs::path folder, engines::NewsFn news) {
  // Read before the panes lock is taken, so the two locks are never nested here.
  hub::PaneApproval approval = pane_approval(tools, pane);
  auto turn = std::make_shared<hub::RunningTurn>();
  turn->folder = std::move(folder);
  turn->asked = std::move(approval.asked);
  turn->news = std::move(news);
  turn->mode = approval.mode;
  std::lock_guard hold(tools.panes_lock);
  tools.panes.insert_or_assign(std::string(pane), std::move(turn));
}

void forget_pane_tools(hub::ToolState& tools, std::string_view pane) {
  // Holds the turn alive after its entry is erased, so the stop can be signalled outside the lock.
  hub::TurnRef turn;
  {
    std::lock_guard hold(tools.panes_lock);
    auto it = tools.panes.find(pane);
    if (it == tools.panes.end()) return;
    turn = std::move(it->second);
    tools.panes.erase(it);
  }
  turn->stop->signal();
}

// Compares names without looking at the disk: "/a/b/" equals "/a/./b", but links and ".." are not
// resolved.
bool same_folder(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
      std::string s = part.string();
      if (s.empty() || s == ".") continue;
      out.push_back(std::move(s));
    }
    return out;
  };
  return a.is_absolute() == b.is_absolute() && parts(a) == parts(b);
}

hub::TurnRef find_running_turn(hub::ToolState& tools, std::string_view pane, const fs::path& folder) {
  hub::TurnRef turn;
  {
    std::lock_guard hold(tools.panes_lock);
    auto it = tools.panes.find(pane);
    if (it != tools.panes.end()) turn = it->second;
  }
  // A stopped turn or one for another folder counts as none, so callers must handle null.
  if (!turn || turn->stop->signalled() || !same_folder(turn->folder, folder)) return nullptr;
  return turn;
}

void report_status(const hub::RunningTurn& turn, std::string_view text) {
  if (turn.news) turn.news(json::object{{"status", std::string(text)}});
}

// The atomic counter gives simultaneous calls different ids.
std::string next_step_id(hub::ToolState& tools) { return "file" + std::to_string(tools.steps.fetch_add(1)); }

void finish_step(const hub::RunningTurn& turn, std::string_view id, std::string_view kind, std::string_view text) {
  if (turn.news)
    turn.news(json::object{{"step", json::object{{"id", std::string(id)}, {"kind", std::string(kind)},
                                                 {"text", std::string(text)}, {"done", true}}}});
}

void report_step(const hub::RunningTurn& turn, hub::ToolState& tools, std::string_view kind, std::string_view text) {
  finish_step(turn, next_step_id(tools), kind, text);
}

}  // namespace corvella::tools
