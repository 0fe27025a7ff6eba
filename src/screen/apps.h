#pragma once
// The desktop's application entries, as the app menu shows them, and what the safety gate must know of
// them: which apps are terminal emulators or run in one, and what such a window calls itself.
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvella::screen {

struct AppEntry {
  std::filesystem::path path;
  std::string stem, name;  // lower-cased
  bool shown = true;       // whether the app menu shows it
  bool terminal = false;   // a terminal emulator, or an entry that runs its command in one
};

struct DesktopApps {
  std::vector<AppEntry> entries;  // in the order met, the user's folders first
  // Lower-cased names that a terminal emulator's program or window goes by: the entries' programs,
  // stems and window classes, and the programs that can stand for x-terminal-emulator.
  std::set<std::string> terminal_classes;
};

// The folders that hold application entries, the user's first.
std::vector<std::filesystem::path> entry_folders();

// Reads every entry below the folders; `alternatives` is the alternatives system's record of the
// programs that can be x-terminal-emulator, and `alternative_link` the link to the one chosen.
DesktopApps read_desktop_apps(const std::vector<std::filesystem::path>& folders,
                              const std::filesystem::path& alternatives,
                              const std::filesystem::path& alternative_link);

// The desktop's own, read at first use and again once an entry folder has changed, so that a call
// costs a few file looks. Any thread.
std::shared_ptr<const DesktopApps> desktop_apps();

// The shown entry that opening `name` (lower-cased) starts: the first whose stem or name is the name;
// else the one whose stem or name begins with it and is shortest, the earlier on a tie.
const AppEntry* choose_app(const std::vector<AppEntry>& entries, const std::string& name);

// Whether one of the names a window gives for its class (instance or class) is a terminal emulator's.
bool is_terminal_class(const DesktopApps& apps, std::string_view window_class);

// Whether opening the target (an open step's, as written) starts a terminal emulator or an entry that
// runs in one.
bool opens_terminal(const DesktopApps& apps, std::string_view target);

}  // namespace corvella::screen
