#pragma once
// The user's own API keys: "key_save" checks a pasted key once with the company and keeps it locked,
// "key_remove" forgets it, "claude_key" says whether Claude answers on the saved Anthropic key. The
// answers hold nothing of a key but its last four characters.
#include "core/commands.h"

namespace corvella::api {

// {kind, key} -> the key status, or "That does not look like an API key", "The company's server could not
// be reached", "That key was not accepted", "The company answered with error <status>" or the lock's or
// the store's failure; after a failure nothing has changed.
asio::awaitable<Result<json::value>> key_save_command(Context& ctx);

// {kind} -> the key status; the entry of that name is gone, whatever name it is.
asio::awaitable<Result<json::value>> key_remove_command(Context& ctx);

// {on} -> null, with the "claude_key" setting set.
asio::awaitable<Result<json::value>> claude_key_command(Context& ctx);

}  // namespace corvella::api
