#pragma once
// The work-copy commands of the chats: may a folder have a copy, make one, look at it, remove it
// without losing work, and open it in the file browser. Each runs its git work on the pool for blocking
// work, so a slow hook or a held index lock never stalls the async workers.
#include <string_view>

#include "core/app_state.h"
#include "core/commands.h"

namespace corvella::projects {

inline constexpr const char* kept_commit_message = "Corvella: kept before removing the copy";

// The copy name made from a chat's name: at most 24 of a-z, 0-9 and "-", never empty.
std::string copy_name(std::string_view name);

// The bodies, callable on their own on a thread that may block.
Result<json::value> copy_can(App& app, const std::string& folder);
Result<json::value> copy_make(App& app, const std::string& folder, std::string_view name);
Result<json::value> copy_look(App& app, std::string_view path);
// Asks first ({ask: {changed, ahead, ignored, ignoredNames}}, the first 20 names of what git ignores)
// unless `sure`, when the copy has uncommitted work, unmerged commits or files that git ignores.
Result<json::value> copy_remove(App& app, std::string_view path, bool sure);
Result<json::value> copy_open(App& app, std::string_view path);

// The commands "copy_can" {folder}, "copy_make" {folder, name}, "copy_look" {path},
// "copy_remove" {path, sure} and "copy_open" {path}.
asio::awaitable<Result<json::value>> copy_can_command(Context& ctx);
asio::awaitable<Result<json::value>> copy_make_command(Context& ctx);
asio::awaitable<Result<json::value>> copy_look_command(Context& ctx);
asio::awaitable<Result<json::value>> copy_remove_command(Context& ctx);
asio::awaitable<Result<json::value>> copy_open_command(Context& ctx);

}  // namespace corvella::projects
