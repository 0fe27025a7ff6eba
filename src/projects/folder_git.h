#pragma once
// Synced folders' code through git: a folder's "origin" address, and "Get latest", which pulls where the
// folder already is a repository and otherwise clones the folder's recorded address around the synced
// AI files. Nothing is pushed or committed. The page's sync_add and sync_place commands are made here
// too, as they need git and the folder dialog.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/commands.h"

namespace corvella::projects {

// The folder's "origin" address without a "//user@" part; nothing when the folder has no ".git" entry,
// git fails, takes more than 10 seconds or prints nothing. Blocking.
std::optional<std::string> origin_url(const std::filesystem::path& folder);

// Whether git may be asked to fetch from the address: a URL (scheme "://" host) or an scp-like
// "[user@]host:path" (a host of one letter is a drive on some systems), with no white space or control characters and nothing that begins with "-" where
// git would take it for an option. Local paths and "<helper>::" addresses are not.
bool is_network_address(std::string_view address);

// {fid}: the text for the page ("Done" when git said nothing).
asio::awaitable<Result<json::value>> sync_git(Context& ctx);
// {path, full, force}: the synced folder's id.
asio::awaitable<Result<json::value>> sync_add(Context& ctx);
// {fid}: where the folder lives here, chosen in the folder dialog over the calling window; null when no
// folder was chosen.
asio::awaitable<Result<json::value>> sync_place(Context& ctx);

}  // namespace corvella::projects
