#pragma once
// The chat list's commands. The page owns the list and sends it whole; these hand it to sync
// (sync/chat_list.h), which alone writes the "chats" section.
#include "core/commands.h"

namespace corvella {

// No arguments; takes App and sync::Sync. Everything a page needs at start, in one object:
// {"chats", "settings", "models", "claudeKey", "folders", "shelf"}. Never fails; any window may call it.
asio::awaitable<Result<json::value>> load(Context& ctx);

// {chats, last, trio}, from the main window only; takes App, sync::Sync and own_window::Windows. Chats
// that own windows hold are saved from the stored copy, which their windows keep up to date, then the
// settings "last" and "trio" are set as given. Answers null.
asio::awaitable<Result<json::value>> save(Context& ctx);

// {chat}, from the own window that holds the chat; takes App and own_window::Windows (the sync state
// comes from the registry). Puts the chat into the stored list (first when it has grown, else in its
// place), then tells the main window with "chat-saved" and "away". Answers null.
asio::awaitable<Result<json::value>> save_one(Context& ctx);

}  // namespace corvella
