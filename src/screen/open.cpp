// Opening a link, one of the user's folders or an app of the app menu by name. Apps are the desktop's
// application entries; nothing else is ever started, and no target becomes a command line: an entry's
// command is run only by GIO's own launcher. What is opened is detached, in a session of its own, so it
// outlives Corvella, and it is reaped when it ends.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "screen/language.h"
#include "screen/mod.h"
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

void new_session(gpointer) { ::setsid(); }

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
  std::ifstream dirs(fs::path(env_or("XDG_CONFIG_HOME", h + "/.config")) / "user-dirs.dirs");
  for (std::string line; std::getline(dirs, line);) {
    std::string_view l = trim_white_space(line);
    if (!l.starts_with(k->key) || l.substr(k->key.size(), 2) != "=\"" || !l.ends_with('"')) continue;
    std::string_view value = l.substr(k->key.size() + 2, l.size() - k->key.size() - 3);
    if (value.starts_with("$HOME/")) folder = fs::path(h) / value.substr(6);
    else if (value.starts_with('/')) folder = fs::path(value);
  }
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  return folder;
}

// The folders that hold application entries, the user's first.
std::vector<fs::path> entry_folders() {
  std::vector<fs::path> out{fs::path(env_or("XDG_DATA_HOME", home() + "/.local/share")) / "applications"};
  std::string dirs = env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t colon = std::min(dirs.find(':', at), dirs.size());
    if (colon > at) out.push_back(fs::path(dirs.substr(at, colon - at)) / "applications");
    at = colon + 1;
  }
  return out;
}

struct Entry {
  fs::path path;
  std::string stem, name;  // lower-cased
};

// Every entry that the app menu shows, in the order met, walked afresh.
std::vector<Entry> app_entries() {
  std::vector<Entry> out;
  for (const auto& folder : entry_folders()) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
      GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(p.c_str());
      if (!info) continue;
      AppInfo app(G_APP_INFO(info));
      if (!g_app_info_should_show(app.get())) continue;
      std::string stem = lossy_utf8(p.stem().string());
      const char* name = g_app_info_get_name(app.get());
      out.push_back({p, lower_text(stem), name ? lower_text(lossy_utf8(name)) : std::string()});
    }
  }
  return out;
}

// The first entry whose stem or name is the name; else the one whose stem or name begins with it and
// is shortest, the earlier on a tie.
const Entry* choose(const std::vector<Entry>& entries, const std::string& name) {
  for (const auto& e : entries)
    if (e.stem == name || e.name == name) return &e;
  const Entry* best = nullptr;
  std::size_t best_length = 0;
  for (const auto& e : entries) {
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
  auto entries = app_entries();
  const Entry* chosen = choose(entries, lower_text(t));
  if (!chosen) return fail("No app called " + t + " was found");
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(chosen->path.c_str());
  if (!info) return fail(t + " did not open: its entry could not be read");
  AppInfo app(G_APP_INFO(info));
  if (auto r = launch(app.get(), nullptr); !r) return fail(t + " did not open: " + r.error());
  return {};
}

}  // namespace corvella::screen
