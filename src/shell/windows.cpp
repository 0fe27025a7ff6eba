#include "shell/windows.h"

#include <cmath>
#include <thread>

#include "core/app_state.h"
#include "shell/attachments.h"

namespace corvella {

namespace {

constexpr auto close_watchdog = std::chrono::milliseconds(1500);

// Tells the window's page to save and end, and destroys the window 1.5 s later in any case, whether the
// page answered or not. The shell lives until the process ends, so the watchdog may outlast the window.
void close_with_watchdog(Shell& shell, const std::string& label) {
  shell.emit("closing", nullptr, label);
  std::thread([&shell, label] {
    std::this_thread::sleep_for(close_watchdog);
    shell.window_op(label, WindowOp::Destroy);
  }).detach();
}

}  // namespace

bool is_browser_label(std::string_view label) { return label.size() >= 8 && label.starts_with("browser-"); }

void handle_dropped_files(Application& app, const std::string& label, const std::vector<std::filesystem::path>& paths) {
  app.shell.emit("over", false, label);
  auto shared = app.state<App>();
  json::array records;
  for (const auto& path : paths) records.push_back(attach_path(*shared->store, path));
  app.shell.emit("dropped", records, label);
}

void close_other_windows(Application& app) {
  for (const auto& label : app.shell.window_labels())
    if (label != "main") close_with_watchdog(app.shell, label);
}

void handle_window_events(const AppHandle& app) {
  std::weak_ptr<Application> weak = app;
  WindowEvents events;
  events.close_requested = [weak](const std::string& label) {
    auto app = weak.lock();
    if (!app || is_browser_label(label)) return false;
    close_with_watchdog(app->shell, label);
    return true;
  };
  events.drag = [weak](const std::string& label, bool over) {
    if (auto app = weak.lock(); app && !is_browser_label(label)) app->shell.emit("over", over, label);
  };
  events.dropped = [weak](const std::string& label, std::vector<std::filesystem::path> paths) {
    auto app = weak.lock();
    if (!app || is_browser_label(label)) return;
    // Reading the files never blocks the event loop: each drop has a thread of its own.
    std::thread([app, label, paths = std::move(paths)] { handle_dropped_files(*app, label, paths); }).detach();
  };
  app->shell.set_window_events(std::move(events));
}

Result<json::value> window_command(Context& ctx) {
  const std::string& label = ctx.window();
  std::string_view what = ctx.text("what");
  Shell& shell = ctx.app()->shell;
  if (what == "min") {
    shell.window_op(label, WindowOp::Minimize);
  } else if (what == "max") {
    shell.window_op(label, shell.is_maximized(label).value_or(false) ? WindowOp::Unmaximize : WindowOp::Maximize);
  } else if (what == "end") {
    if (label == "main") close_other_windows(*ctx.app());
    shell.window_op(label, WindowOp::Destroy);
  } else {
    // The title bar's "close", and anything else: an ordinary close request, held like the system's.
    shell.window_op(label, WindowOp::RequestClose);
  }
  return json::value(nullptr);
}

Result<json::value> zoom_command(Context& ctx) {
  double to = ctx.number("to");
  if (!std::isfinite(to)) return fail("Not a size");
  to = std::clamp(to, 0.8, 2.0);
  Shell& shell = ctx.app()->shell;
  for (const auto& label : shell.window_labels()) {
    if (label != "main" && !label.starts_with("chat-")) continue;
    if (auto set = shell.set_zoom(label, to); !set) return fail("The size did not change: " + set.error());
  }
  return json::value(nullptr);
}

Result<json::value> zoom_test_command(Context&) { return fail("Only in a test run"); }

}  // namespace corvella
