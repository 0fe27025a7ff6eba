#include "screen/mod.h"

#include <mutex>
#include <map>
#include <set>

#include "projects/projects.h"
#include "tools/catalogue.h"

namespace corvella::screen {

namespace {

struct Panes {
  std::mutex lock;
  std::set<std::string, std::less<>> on;
  std::map<std::string, ScreenMode, std::less<>> modes;
};
Panes& screen_panes() {
  static Panes panes;
  return panes;
}

}  // namespace

bool screen_on(std::string_view pane) {
  auto& panes = screen_panes();
  std::lock_guard hold(panes.lock);
  return panes.on.contains(pane);
}

void set_screen_on(std::string_view pane, bool on) {
  auto& panes = screen_panes();
  std::lock_guard hold(panes.lock);
  if (on) panes.on.emplace(pane);
  else if (auto it = panes.on.find(pane); it != panes.on.end()) panes.on.erase(it);
}

ScreenMode screen_mode(std::string_view pane) {
  auto& panes = screen_panes();
  std::lock_guard hold(panes.lock);
  auto it = panes.modes.find(pane);
  return it == panes.modes.end() ? ScreenMode::DryRun : it->second;
}

void set_screen_mode(std::string_view pane, ScreenMode mode) {
  auto& panes = screen_panes();
  std::lock_guard hold(panes.lock);
  panes.modes.insert_or_assign(std::string(pane), mode);
}

boost::json::array screen_tool_specs(std::string_view pane, std::string_view) {
  boost::json::array out;
  if (projects::project_of_pane(pane))
    out.push_back(tools::tool_definition(
        "suggest_note",
        "Suggest one short line for this project's shared notes (a rule, a decision or what is next). The user "
        "sees the exact text and allows or refuses it. Nothing is saved without a yes.",
        boost::json::object{{"text", tools::string_property("The exact line, plain words, under 300 letters.")}},
        {"text"}, false));
  return out;
}

boost::asio::awaitable<Result<std::string>> screen_do(std::string, std::string, std::string, StopRef, StopRef) {
  co_return fail("This part of Corvella is not built yet.");
}

}  // namespace corvella::screen
