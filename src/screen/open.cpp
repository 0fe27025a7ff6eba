// Opening a link, one of the user's folders or an app of the app menu by name. Apps are the desktop's
// application entries; nothing else is ever started, and no target becomes a command line: an entry's
// command is run only by GIO's own launcher. What is opened is detached, in a session of its own, so it
// outlives Corvella, and it is reaped when it ends.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "screen/apps.h"
#include "screen/language.h"
#include "screen/mod.h"
#include "util/folder.h"
#include "util/process.h"
#include "util/text.h"

namespace corvella::screen {

namespace {

namespace fs = std::filesystem;

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}

std::string home() { return env_or("HOME", ""); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using AppInfo = std::unique_ptr<GAppInfo, Unref>;

// In the app's process before it runs: a session of its own and the descriptor limit this program
// started with, as every program started here gets.
void new_session(gpointer) {
  ::setsid();
  give_back_descriptor_limit();
}

// Starts the app, with the URI when there is one, in a session of its own.
Result<> launch(GAppInfo* app, const std::string* uri) {
  GList* uris = nullptr;
  if (uri) uris = g_list_append(uris, const_cast<char*>(uri->c_str()));
  GError* error = nullptr;
  gboolean ok = G_IS_DESKTOP_APP_INFO(app)
                    ? g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(app), uris, nullptr,
                                                                G_SPAWN_SEARCH_PATH, new_session, nullptr, nullptr,
                                                                nullptr, &error)
                    : g_app_info_launch_uris(app, uris, nullptr, &error);
  g_list_free(uris);
  if (ok) return {};
  std::string why = error ? error->message : "the app could not be started";
  if (error) g_error_free(error);
  return fail(why);
}

constexpr std::uintmax_t user_dirs_limit = std::uintmax_t{64} * 1024;

// The user's folder of that name: the XDG user folders, Movies meaning Videos; a folder that the list
// does not name is the one of that name in the home folder.
std::optional<fs::path> known_folder(std::string_view lower) {
  struct Known {
    std::string_view name, key, folder;
  };
  static constexpr Known known[] = {
      {"desktop", "XDG_DESKTOP_DIR", "Desktop"},       {"documents", "XDG_DOCUMENTS_DIR", "Documents"},
      {"downloads", "XDG_DOWNLOAD_DIR", "Downloads"},  {"music", "XDG_MUSIC_DIR", "Music"},
      {"pictures", "XDG_PICTURES_DIR", "Pictures"},    {"videos", "XDG_VIDEOS_DIR", "Videos"},
      {"movies", "XDG_VIDEOS_DIR", "Videos"},
  };
  auto k = std::ranges::find(known, lower, &Known::name);
  if (k == std::end(known)) return std::nullopt;
  std::string h = home();
  if (h.empty()) return std::nullopt;
  fs::path folder = fs::path(h) / k->folder;
  // A file of the user's: a FIFO or a huge file there must not hold the step.
  auto dirs = tools::read_plain_file(fs::path(env_or("XDG_CONFIG_HOME", h + "/.config")) / "user-dirs.dirs",
                                     user_dirs_limit);
  std::string_view all = dirs ? std::string_view(*dirs) : std::string_view();
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = std::min(all.find('\n', at), all.size());
    std::string_view l = trim_white_space(all.substr(at, end - at));
    at = end + 1;
    if (!l.starts_with(k->key) || l.substr(k->key.size(), 2) != "=\"" || !l.ends_with('"')) continue;
    std::string_view value = l.substr(k->key.size() + 2, l.size() - k->key.size() - 3);
    if (value.starts_with("$HOME/")) folder = fs::path(h) / value.substr(6);
    else if (value.starts_with('/')) folder = fs::path(value);
  }
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  return folder;
}

}  // namespace

Result<> resolve_open_target(std::string_view target) {
  if (auto wrong = check_open_target(target)) return fail(*wrong);
  std::string t(trim_white_space(target));
  std::string lower = ascii_lower(t);
  for (std::string_view scheme : {"https", "http", "mailto"}) {
    if (!lower.starts_with(std::string(scheme) + ":")) continue;
    AppInfo app(g_app_info_get_default_for_uri_scheme(std::string(scheme).c_str()));
    if (!app) return fail("The link did not open: no app opens " + std::string(scheme) + " links");
    if (auto r = launch(app.get(), &t); !r) return fail("The link did not open: " + r.error());
    return {};
  }
  if (auto folder = known_folder(lower)) {
    AppInfo app(g_app_info_get_default_for_type("inode/directory", FALSE));
    if (!app) return fail("The folder did not open: no app opens folders");
    char* uri = g_filename_to_uri(folder->c_str(), nullptr, nullptr);
    if (!uri) return fail("The folder did not open: its path is not a file name");
    std::string u(uri);
    g_free(uri);
    if (auto r = launch(app.get(), &u); !r) return fail("The folder did not open: " + r.error());
    return {};
  }
  auto apps = desktop_apps();
  const AppEntry* chosen = choose_app(apps->entries, lower_text(t));
  if (!chosen) return fail("No app called " + t + " was found");
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(chosen->path.c_str());
  if (!info) return fail(t + " did not open: its entry could not be read");
  AppInfo app(G_APP_INFO(info));
  if (auto r = launch(app.get(), nullptr); !r) return fail(t + " did not open: " + r.error());
  return {};
}

}  // namespace corvella::screen
