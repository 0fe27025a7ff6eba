#include "team/goal_check.h"

#include <charconv>
#include <cstdint>
#include <functional>

#include "core/app_state.h"
#include "tools/command_tool.h"
#include "tools/pane_tools.h"

namespace corvella::team {

namespace {

constexpr std::string_view exit_prefix = "Exit code ";
constexpr std::string_view refused_prefix = "The user refused";

// Holds the pane's place in the table of answer stop signals for the time of the check, so that the
// page's `stop` reaches it, and gives the place up whatever the outcome.
class StopEntry {
 public:
  StopEntry(App& app, std::string pane, StopRef stop) : app_(app), pane_(std::move(pane)) {
    std::lock_guard hold(app_.api_stops_lock);
    app_.api_stops.insert_or_assign(pane_, std::move(stop));
  }
  ~StopEntry() {
    StopRef dropped;
    std::lock_guard hold(app_.api_stops_lock);
    if (auto it = app_.api_stops.find(pane_); it != app_.api_stops.end()) {
      dropped = std::move(it->second);
      app_.api_stops.erase(it);
    }
  }
  StopEntry(const StopEntry&) = delete;
  StopEntry& operator=(const StopEntry&) = delete;

 private:
  App& app_;
  std::string pane_;
};

// The stop watcher: once the check's signal is set it forgets the pane's tools, which ends a running
// command and refuses a card that still waits.
std::function<void()> forget_tools_of(hub::ToolStateRef tools, std::string pane) {
  return [tools = std::move(tools), pane = std::move(pane)] { tools::forget_pane_tools(*tools, pane); };
}

}  // namespace

Result<json::value> read_check_report(const tools::ToolResult& result) {
  const std::string& report = result.text;
  if (result.is_error || report.size() < exit_prefix.size()) return fail(report);
  if (report.starts_with(exit_prefix)) {
    std::string_view rest = std::string_view(report).substr(exit_prefix.size());
    std::size_t run = 0;
    while (run < rest.size() && ((rest[run] >= '0' && rest[run] <= '9') || rest[run] == '-')) ++run;
    std::int64_t code = 0;
    const char* first = rest.data();
    const char* last = rest.data() + run;
    auto [end, error] = std::from_chars(first, last, code);
    if (run == 0 || error != std::errc() || end != last) return fail(check_no_exit_code_text);
    std::size_t nl = rest.find('\n');
    std::string out = nl == std::string_view::npos ? std::string() : std::string(rest.substr(nl + 1));
    return json::value(json::object{{"code", code}, {"out", std::move(out)}});
  }
  if (report.size() >= 16 && report.starts_with(refused_prefix)) return json::value(json::object{{"refused", true}});
  return fail(report);
}

asio::awaitable<Result<json::value>> run_goal_check(std::shared_ptr<App> app, std::string pane,
                                                    std::filesystem::path folder, std::string name,
                                                    engines::NewsFn news) {
  if (!app->tools) co_return fail(check_not_started_text);
  hub::ToolStateRef tools = app->tools;
  auto stop = std::make_shared<StopHandle>();
  StopEntry registered(*app, pane, stop);

  auto door = std::make_shared<hub::ToolDoor>();
  door->pane = pane;
  door->work_folder = folder;
  door->kind = "goal";
  door->file_tools = false;
  tools::set_pane_tool_folder(*tools, pane, folder, std::move(news));

  hub::TurnRef entry;
  {
    std::lock_guard hold(tools->panes_lock);
    if (auto it = tools->panes.find(pane); it != tools->panes.end()) entry = it->second;
  }
  if (!entry) co_return fail(check_not_started_text);

  std::uint64_t watcher = stop->on_stop(forget_tools_of(tools, pane));
  auto call_stop = std::make_shared<StopHandle>();
  auto running = tools::run_command(name, door, entry, tools, call_stop);
  tools::ToolResult result = co_await std::move(running);
  call_stop.reset();
  stop->forget(watcher);
  // The entry's own signal fires only when someone forgot the pane's tools before we do: the `stop`
  // command does so before it sets the table's signal, so a refusal it caused still reads as a stop.
  const bool cut_off = entry->stop->signalled();
  tools::forget_pane_tools(*tools, pane);
  if (stop->signalled() || cut_off) co_return fail(check_stopped_text);
  co_return read_check_report(result);
}

}  // namespace corvella::team
