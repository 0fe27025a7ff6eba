/*
 * Collects what the desktop knows of its applications and tells from it which names stand for
 * terminal emulators. read_desktop_apps fills one set of lower-cased names from the built-in list,
 * the entries, the alternatives record and the chosen link. desktop_apps keeps the last result and
 * compares file times to see whether it still holds. The questions at the end work on such a
 * snapshot and read no files; they lower-case what they are given, except choose_app, which
 * expects that to be done.
 */
#include "screen/apps.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "util/folder.h"
#include "util/text.h"

namespace corvella::screen {

namespace {

namespace fs = std::filesystem;

// A variable that is set but empty counts as unset and gives the fallback.
std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}

// Terminal emulators known without their entries: a window of one of them is a terminal even when its
// entry is missing or names another program.
constexpr std::string_view known_terminals[] = {"xterm",
                                                "uxterm",
                                                "lxterm",
                                                "koi8rxterm",
                                                "lxterminal",
                                                "mate-terminal",
                                                "qterminal",
                                                "gnome-terminal",
                                                "gnome-terminal-server",
                                                "kgx",
                                                "org.gnome.console",
                                                "gnome-console",
                                                "ptyxis",
                                                "konsole",
                                                "yakuake",
                                                "xfce4-terminal",
                                                "terminator",
                                                "tilix",
                                                "urxvt",
                                                "rxvt",
                                                "rxvt-unicode",
                                                "urxvtc",
                                                "alacritty",
                                                "kitty",
                                                "foot",
                                                "footclient",
                                                "wezterm",
                                                "wezterm-gui",
                                                "st",
                                                "st-256color",
                                                "sakura",
                                                "terminology",
                                                "guake",
                                                "tilda",
                                                "deepin-terminal",
                                                "cool-retro-term",
                                                "eterm",
                                                "aterm",
                                                "x-terminal-emulator"};

// "/usr/bin/XTerm" gives "xterm", and a name without a slash is taken whole. A path that ends in a
// slash gives an empty name.
std::string base_name(std::string_view program) {
  auto slash = program.rfind('/');
  return lower_text(slash == std::string_view::npos ? program : program.substr(slash + 1));
}

// Compares whole items between semicolons, so "X-TerminalEmulator" doesn't pass for
// "TerminalEmulator". The last item needs no semicolon after it: `end` then falls on the end of
// the text, and the next `at` lies beyond it, which ends the loop.
bool has_category(GDesktopAppInfo* info, std::string_view wanted) {
  const char* categories = g_desktop_app_info_get_categories(info);
  if (!categories) return false;
  std::string_view all(categories);
  for (std::size_t at = 0; at <= all.size();) {
    std::size_t end = std::min(all.find(';', at), all.size());
    if (all.substr(at, end - at) == wanted) return true;
    at = end + 1;
  }
  return false;
}

// The programs that the alternatives record lists for x-terminal-emulator: its absolute paths other
// than the link itself and the manual pages.
void add_alternatives(const fs::path& record, std::set<std::string>& classes) {
  // A record that can't be read adds nothing; the other sources still stand.
  auto text = tools::read_plain_file(record, 1 << 20);
  if (!text) return;
  std::string_view all(*text);
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = std::min(all.find('\n', at), all.size());
    std::string_view line = trim_white_space(all.substr(at, end - at));
    at = end + 1;
    // Of the record's lines only those that are absolute paths count: "/usr/bin/xterm" adds
    // "xterm", while "/usr/share/man/man1/xterm.1.gz" is passed over.
    if (!line.starts_with('/') || line.find("/man/") != std::string_view::npos) continue;
    std::string name = base_name(line);
    if (name != "x-terminal-emulator") classes.insert(std::move(name));
  }
}

// What a cached read was based on. `times` holds one entry for each folder, in the same order,
// then the alternatives record and the link. The folders are compared too, so a change of the XDG
// variables also leads to a new read.
struct Stamp {
  std::vector<fs::path> folders;
  std::vector<std::optional<fs::file_time_type>> times;
  bool operator==(const Stamp&) const = default;
};

// Nothing when the time can't be had, as for a missing path. A folder that appears or goes away
// thus changes the stamp as well.
std::optional<fs::file_time_type> changed_at(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  return ec ? std::nullopt : std::optional(t);
}

const fs::path alternatives_record = "/var/lib/dpkg/alternatives/x-terminal-emulator";
const fs::path alternative_link = "/etc/alternatives/x-terminal-emulator";

}  // namespace

std::vector<fs::path> entry_folders() {
  // The user's folder must come first: choose_app takes the earliest of equal matches, so this
  // order lets a user's entry win over the system's.
  std::vector<fs::path> out{fs::path(env_or("XDG_DATA_HOME", env_or("HOME", "") + "/.local/share")) /
                            "applications"};
  std::string dirs = env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t colon = std::min(dirs.find(':', at), dirs.size());
    // Empty items are skipped: "/a::/b" gives "/a/applications" and "/b/applications".
    if (colon > at) out.push_back(fs::path(dirs.substr(at, colon - at)) / "applications");
    at = colon + 1;
  }
  return out;
}

DesktopApps read_desktop_apps(const std::vector<fs::path>& folders, const fs::path& alternatives,
                              const fs::path& link) {
  DesktopApps apps;
  for (std::string_view name : known_terminals) apps.terminal_classes.emplace(name);
  for (const auto& folder : folders) {
    std::error_code ec;
    // A folder that can't be opened sets `ec` and is passed over. An error while walking ends this
    // folder only; what was read from it stays, and the next folder starts with a fresh code.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      std::error_code kind;
      if (p.extension() != ".desktop" || !it->is_regular_file(kind)) continue;
      GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(p.c_str());
      // GLib gives null for a file that it can't load as an application entry.
      if (!info) continue;
      AppEntry entry;
      entry.path = p;
      entry.stem = lower_text(lossy_utf8(p.stem().string()));
      const char* name = g_app_info_get_name(G_APP_INFO(info));
      entry.name = name ? lower_text(lossy_utf8(name)) : std::string();
      entry.shown = g_app_info_should_show(G_APP_INFO(info));
      const bool emulator = has_category(info, "TerminalEmulator");
      // Wider than the test for an emulator: a console program with Terminal=true is marked here,
      // but its own names stay out of terminal_classes, since its window is the emulator's.
      entry.terminal = emulator || g_desktop_app_info_get_boolean(info, "Terminal");
      // Entries that the menu hides are included, because their windows can still be on the
      // screen.
      if (emulator) {
        apps.terminal_classes.insert(entry.stem);
        if (const char* program = g_app_info_get_executable(G_APP_INFO(info)))
          apps.terminal_classes.insert(base_name(program));
        if (const char* wm_class = g_desktop_app_info_get_startup_wm_class(info))
          apps.terminal_classes.insert(lower_text(wm_class));
      }
      // The strings from GLib belong to `info`, so everything needed from them has to be copied
      // before this.
      g_object_unref(info);
      apps.entries.push_back(std::move(entry));
    }
  }
  add_alternatives(alternatives, apps.terminal_classes);
  std::error_code ec;
  // Follows the link to the real program, so a link that ends at /usr/bin/xterm adds "xterm".
  // Without a link nothing is added.
  if (auto chosen = fs::canonical(link, ec); !ec) apps.terminal_classes.insert(base_name(chosen.string()));
  // An empty program or class name may have got in above; left there, a window without a class or
  // a blank target would count as a terminal.
  apps.terminal_classes.erase("");
  return apps;
}

std::shared_ptr<const DesktopApps> desktop_apps() {
  static std::mutex lock;
  static std::shared_ptr<const DesktopApps> cached;
  static Stamp stamp;
  auto folders = entry_folders();
  Stamp now{folders, {}};
  // The times are taken before the entries are read. A change that comes during the read then
  // differs from the stored stamp and leads to another read at the next call.
  for (const auto& f : folders) now.times.push_back(changed_at(f));
  now.times.push_back(changed_at(alternatives_record));
  now.times.push_back(changed_at(alternative_link));
  std::lock_guard hold(lock);
  if (!cached || now != stamp) {
    // Read under the lock, so that threads arriving together don't repeat the work. The old
    // snapshot isn't altered but replaced, and callers that still hold it can go on using it.
    cached = std::make_shared<const DesktopApps>(
        read_desktop_apps(folders, alternatives_record, alternative_link));
    stamp = std::move(now);
  }
  return cached;
}

// For "term", with the keys "terminator" (10) and "terminal" (8), the second pass gives
// "terminal". Null means that nothing shown matches. The result points into `entries`, so the
// caller must keep that vector, or the snapshot that owns it, alive and unchanged.
const AppEntry* choose_app(const std::vector<AppEntry>& entries, const std::string& name) {
  for (const auto& e : entries)
    if (e.shown && (e.stem == name || e.name == name)) return &e;
  const AppEntry* best = nullptr;
  std::size_t best_length = 0;
  for (const auto& e : entries) {
    if (!e.shown) continue;
    for (const std::string* key : {&e.stem, &e.name}) {
      if (!key->starts_with(name)) continue;
      if (!best || key->size() < best_length) {
        best = &e;
        best_length = key->size();
      }
    }
  }
  return best;
}

bool is_terminal_class(const DesktopApps& apps, std::string_view window_class) {
  return apps.terminal_classes.contains(lower_text(window_class));
}

// The names come first, so " XTerm " is recognised even without an entry. Otherwise the entry that
// would be opened decides, by its own flag or by its stem, which catches a known emulator whose
// entry lacks the category.
bool opens_terminal(const DesktopApps& apps, std::string_view target) {
  std::string name = lower_text(trim_white_space(target));
  if (apps.terminal_classes.contains(name)) return true;
  const AppEntry* chosen = choose_app(apps.entries, name);
  return chosen && (chosen->terminal || apps.terminal_classes.contains(chosen->stem));
}

}  // namespace corvella::screen
