#pragma once
// Showing a file of the Hive map in its folder: through the desktop's file manager over D-Bus
// (org.freedesktop.FileManager1), else by opening the folder that holds it. A file is never handed to
// xdg-open itself, which would open it with its program, or run it.
#include <boost/asio.hpp>
#include <filesystem>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace corvella::hive {

// Asks the session bus's file manager to show the item (ShowItems) or the folder (ShowFolders); false
// when there is no session bus or nothing answers there.
bool show_through_file_manager(const std::filesystem::path& path, bool folder);

// Only a path of a map of this run; nothing in a hidden run. The opener is started on `io` and not
// waited for.
Result<json::value> hive_reveal(boost::asio::io_context& io, std::string_view path);

}  // namespace corvella::hive
