#pragma once
// The set-up step: makes the data folder, the shared records and the ten shared state objects in their
// fixed order, starts the background work of each, and finally makes the main window.
#include <filesystem>
#include <functional>

#include "core/application.h"
#include "store/store.h"

namespace corvella {

// Makes the main window, given the "webview" folder for its web view's own data.
using MainWindowMaker = std::function<Result<>(const std::filesystem::path& webview_folder)>;

Result<> setup_app(const AppHandle& app, const MainWindowMaker& make_main_window);

}  // namespace corvella
