#pragma once
// The shelf's commands: `shelf` lists one app's chats and keeps the answer under its kind in the section
// "shelf"; `chat_folder` takes a listed chat's folder into the remembered folders; `macs` and `mac_shelf`.
#include <memory>
#include <string>

#include "core/commands.h"
#include "util/json.h"

namespace corvella {
struct App;
}

namespace corvella::shelf {

// One app's ShelfList afresh, or the failure sentence. "claude" is read on the pool for blocking work.
asio::awaitable<Result<json::value>> list_shelf(std::shared_ptr<App> app, std::string kind);

// The chat's folder as the folder check gives it, or the sentence of the first step that refused.
asio::awaitable<Result<std::string>> find_chat_folder(std::shared_ptr<App> app, std::string kind, std::string id);

asio::awaitable<Result<json::value>> shelf_command(Context& ctx);
asio::awaitable<Result<json::value>> chat_folder_command(Context& ctx);

// `macs` lists the user's Macs [{"id", "name"}], reading the ssh configuration on the pool for blocking
// work; `mac_shelf` asks one of them for its Claude chats into the Macs' cache and answers
// {"online", "error"}.
asio::awaitable<Result<json::value>> macs_command(Context& ctx);
asio::awaitable<Result<json::value>> mac_shelf_command(Context& ctx);

}  // namespace corvella::shelf
