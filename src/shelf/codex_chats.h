#pragma once
// The Codex list of the shelf: the app-server's projects, then up to five pages of its threads, each
// placed in its project (by id, else by a project root that is its folder) or among the loose "Chats".
#include <memory>
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "util/json.h"
#include "util/result.h"

namespace corvella {
struct App;
}

namespace corvella::shelf {

inline constexpr std::size_t codex_pages = 5;

// One thread as a ShelfChat {"id", "title", "at", "folder", "model", "level"}.
json::object codex_chat(const json::value& thread);

// The index of the project group (each still holding its "roots") that a thread goes to: the first
// whose id equals the thread's projectId, else the first with a root that is the chat's folder (ASCII
// letter case not counting); nothing for a loose chat.
std::optional<std::size_t> codex_project_group(const json::array& projects, const json::value& thread,
                                               std::string_view folder);

// The ShelfList, or the sentence of the connection or of the first request that failed. An app-server
// that offers no "project/list" (not found, or only to its experimental clients) lists every thread
// under "Chats".
asio::awaitable<Result<json::value>> list_codex_chats(std::shared_ptr<App> app);

}  // namespace corvella::shelf
