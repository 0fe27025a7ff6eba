#pragma once
// Folder choice and folder checks: every folder that a page or another computer names must have been
// chosen before (remembered, a saved work copy, or a team task's work copy made in this run) and must
// pass the safety check, which refuses system folders, the apps' settings folders, our own data folder
// and the whole home folder.
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "core/commands.h"
#include "util/result.h"

namespace corvella {

// The work copies that team mode made for tasks in this run; never stored.
struct TeamCopyFolders {
  std::mutex lock;
  std::set<std::string, std::less<>> folders;
};
TeamCopyFolders& team_copy_folders();

// The safety check proper: the folder's canonical path, or the sentence that says why not. Refuses a
// whole drive, the system's folders, the apps' settings and sign-in folders, the home folder and every
// folder that holds it, and our own data folder (`data_folder`, wherever CORVELLA_HOME put it), each
// together with what it holds and what holds it. A relative path is refused: it would name a folder
// under the process's working folder, which nobody chose.
Result<std::filesystem::path> check_folder_choice(const std::filesystem::path& data_folder, std::string_view folder);

// The gate for folders from pages: nothing when no folder is given (absent or empty), else the canonical
// path of a folder that was chosen before and passes check_folder_choice, else the sentence.
Result<std::optional<std::filesystem::path>> check_picked_folder(App& app, const std::optional<std::string>& folder);

// Checks a chosen folder and puts it first in the remembered list (settings "folders", at most 8, newest
// first), under one hold of the store lock. The canonical text, or the sentence.
Result<std::string> read_folders_setting(App& app, std::string_view folder);

// Puts the folder text first in the remembered list (an equal entry taken out, at most 8 kept), under
// one hold of the store lock.
Result<> remember_folder(Store& store, const std::string& text);

// The system's folder dialog over the window with that label, under `title`, blocking until it is
// answered: the chosen folder, or nothing (always nothing in a hidden run). Call it on the pool for
// blocking work.
Result<std::optional<std::filesystem::path>> ask_for_folder(const AppHandle& handle, const std::string& window,
                                                            std::string_view title = "Pick a folder to work in");

// The `folder` command: the system's folder dialog over the calling window, then the check, then the
// folder is remembered. Its canonical text, or null when none was chosen (a hidden run opens no dialog).
asio::awaitable<Result<json::value>> folder(Context& ctx);

}  // namespace corvella
