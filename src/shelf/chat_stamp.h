#pragma once
// The change stamp of a live chat's file, which the page polls to learn whether the other app wrote
// into the chat: {"at" (ms since 1970, 0 before), "size", "mine"}. "mine" says the file is as this
// application left it, or that one of its resumed turns writes into it now. The file of each chat is
// remembered, so a stamp is one metadata read while the file stays where it was.
#include <filesystem>
#include <memory>
#include <string>

#include "core/commands.h"
#include "util/json.h"

namespace corvella {
struct App;
}

namespace corvella::shelf {

// A file's last write time in whole milliseconds since 1970, 0 for a time before it.
std::int64_t stamp_ms(std::filesystem::file_time_type t);

asio::awaitable<Result<json::value>> chat_stamp(std::shared_ptr<App> app, std::string kind, std::string id);

// The `chat_stamp` command {kind, id}.
asio::awaitable<Result<json::value>> chat_stamp_command(Context& ctx);

}  // namespace corvella::shelf
