#include "projects/folders.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <future>
#include <vector>

#include "projects/copies.h"
#include "store/settings.h"
#include "util/text.h"

namespace corvella {

namespace fs = std::filesystem;

namespace {

constexpr const char* gone_text = "That folder is not there any more. Pick it again.";
constexpr const char* not_folder_text = "That is not a folder";
constexpr const char* no_home_text = "The system did not say where your account folder is";
constexpr const char* whole_account_text = "That folder holds your whole account. Pick a smaller folder inside it.";
constexpr const char* protected_text =
    "That folder belongs to the system or holds app settings and sign-ins. Pick a project folder.";
constexpr const char* whole_drive_text = "That is a whole drive. Pick a folder on it.";
constexpr const char* pick_again_text = "Pick that folder again";

constexpr std::size_t remembered_limit = 8;

// An absolute path without "." or ".." parts and without a trailing separator, so that the component
// comparison below sees the same parts for the same folder.
fs::path tidy(const fs::path& p) {
  fs::path out = p.lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// Whether `path` is `prefix` or lies inside it, by whole components: /work/Wo does not start /work/W.
bool starts_with(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p)
    if (p == path.end() || *p != *q) return false;
  return true;
}

// An environment variable that names a folder: set, not empty, and absolute. An unset or relative one
// never stands for the working folder.
std::optional<fs::path> folder_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  fs::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return out;
}

// The folders that no agent may be handed, nor any folder that holds one or lies inside one. Each is
// listed as written and, where it exists, as its real place: a settings folder that is a link into a
// dotfiles repository is still protected there.
std::vector<fs::path> protected_folders(const fs::path& home, const fs::path& data_folder) {
  std::vector<fs::path> out;
  auto add = [&](const fs::path& p) {
    out.push_back(tidy(p));
    if (auto real = canonical_of(p)) out.push_back(*real);
  };
  for (const char* system : {"/usr", "/opt", "/etc", "/var", "/boot", "/bin", "/sbin", "/lib", "/lib64", "/proc",
                             "/sys", "/dev", "/run"})
    if (auto real = canonical_of(system)) out.push_back(*real);
  add(home / ".config");
  add(home / ".local");
  if (auto config = folder_variable("XDG_CONFIG_HOME")) add(*config);
  if (auto data = folder_variable("XDG_DATA_HOME")) add(*data);
  if (!data_folder.empty()) add(fs::absolute(data_folder));
  for (const char* own : {".corvella", ".claude", ".codex", ".gemini", ".ssh", ".aws"}) add(home / own);
  return out;
}

// The settings key "folders" as texts; anything else there counts as an empty list.
std::vector<std::string> folder_texts(const json::value* list) {
  std::vector<std::string> out;
  if (!list || !list->is_array()) return out;
  for (const auto& item : list->get_array()) {
    if (!item.is_string()) return {};
    out.emplace_back(item.get_string());
  }
  return out;
}

}  // namespace

TeamCopyFolders& team_copy_folders() {
  static TeamCopyFolders folders;
  return folders;
}

Result<fs::path> check_folder_choice(const fs::path& data_folder, std::string_view folder) {
  const fs::path asked(folder);
  if (!asked.is_absolute()) return fail(gone_text);
  auto canonical = canonical_of(asked);
  if (!canonical) return fail(gone_text);
  std::error_code ec;
  if (!fs::is_directory(*canonical, ec) || ec) return fail(not_folder_text);

  auto home_variable = folder_variable("HOME");
  auto home = home_variable ? canonical_of(*home_variable) : std::nullopt;
  if (!home) return fail(no_home_text);
  if (starts_with(*home, *canonical)) return fail(whole_account_text);

  for (const auto& guarded : protected_folders(*home, data_folder))
    if (starts_with(*canonical, guarded) || starts_with(guarded, *canonical)) return fail(protected_text);

  if (!canonical->has_relative_path()) return fail(whole_drive_text);
  return *canonical;
}

Result<std::optional<fs::path>> check_picked_folder(App& app, const std::optional<std::string>& folder) {
  if (!folder || folder->empty()) return std::nullopt;
  bool chosen = false;
  {
    auto& team = team_copy_folders();
    std::lock_guard hold(team.lock);
    chosen = team.folders.contains(*folder);
  }
  if (!chosen) {
    auto remembered = setting_value(*app.store, "folders");
    auto texts = folder_texts(remembered ? &*remembered : nullptr);
    chosen = std::ranges::find(texts, *folder) != texts.end();
  }
  if (!chosen) {
    auto copies = projects::copy_paths(*app.store);
    chosen = std::ranges::find(copies, *folder) != copies.end();
  }
  if (!chosen) return fail(pick_again_text);
  auto checked = check_folder_choice(app.store->folder, *folder);
  if (!checked) return fail(checked.error());
  return std::optional(std::move(*checked));
}

Result<std::string> read_folders_setting(App& app, std::string_view folder) {
  auto checked = check_folder_choice(app.store->folder, folder);
  if (!checked) return fail(checked.error());
  std::string text = lossy_utf8(checked->native());
  if (auto saved = remember_folder(*app.store, text); !saved) return fail(saved.error());
  return text;
}

Result<> remember_folder(Store& store, const std::string& text) {
  // Read and written under one hold of the lock: two choices made at once must both be remembered.
  return change_section(store, "settings", [&](json::object& settings) {
    auto list = folder_texts(settings.if_contains("folders"));
    std::erase(list, text);
    list.insert(list.begin(), text);
    if (list.size() > remembered_limit) list.resize(remembered_limit);
    json::array out;
    for (auto& item : list) out.emplace_back(item);
    settings["folders"] = std::move(out);
    return true;
  });
}

Result<std::optional<fs::path>> ask_for_folder(const AppHandle& handle, const std::string& window,
                                               std::string_view title) {
  if (handle->hidden || hidden_run()) return std::nullopt;
  // The callback owns the promise alone: a shell that drops it unanswered breaks the promise, and the
  // task then fails instead of waiting for ever.
  auto promise = std::make_shared<std::promise<std::optional<fs::path>>>();
  auto answer = promise->get_future();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  try {
    handle->shell.choose_folder(window, title, [promise = std::move(promise), answered](std::optional<fs::path> choice) {
      if (!answered->exchange(true)) promise->set_value(std::move(choice));
    });
    return answer.get();
  } catch (const std::future_error&) {
    return fail("The folder dialog closed without an answer.");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> folder(Context& ctx) {
  auto app = ctx.state<App>();
  const AppHandle& handle = ctx.app();
  const std::string& window = ctx.window();
  auto picked = co_await handle->runtime.run_blocking([&] { return ask_for_folder(handle, window); });
  if (!picked) co_return fail(picked.error());
  if (!*picked || (*picked)->empty()) co_return json::value(nullptr);
  auto remembered = read_folders_setting(*app, (*picked)->native());
  if (!remembered) co_return fail(remembered.error());
  co_return json::value(json::string(*remembered));
}

}  // namespace corvella
