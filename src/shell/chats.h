#pragma once
// The chat list's commands. The page owns the list and sends it whole; these hand it to sync
// (sync/chat_list.h), which alone writes the "chats" section.
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/commands.h"

namespace corvella {

// The chat list that the main window's page starts with, kept between its rows and its messages:
// load_rows puts it here and load_messages hands each chat over once. What the page has taken is let
// go at once, and the list's memory given back to the system when the page has taken every chat.
struct StartingList {
  std::mutex lock;
  std::uint64_t round = 0;  // counts the runs of load_rows
  json::array chats;        // the list as load answers it; a chat handed over is null
  std::size_t left = 0;     // chats not handed over yet
};

// No arguments; takes App and sync::Sync. Everything a page needs at start, in one object:
// {"chats", "settings", "models", "claudeKey", "folders", "shelf"}. Never fails; any window may call it.
asio::awaitable<Result<json::value>> load(Context& ctx);

// No arguments; takes App, sync::Sync and StartingList. What load answers, but each chat's panes come
// without their messages (the rows the sidebar draws), and "round" says which list StartingList now
// keeps for load_messages. Never fails.
asio::awaitable<Result<json::value>> load_rows(Context& ctx);

// {round, at: list of positions}; takes StartingList. The chats at those positions of the list that
// load_rows answered in that round, whole, each handed over once: null for a position handed over
// before, outside the list or not a whole number, and for every position of another round.
asio::awaitable<Result<json::value>> load_messages(Context& ctx);

// {chats, last, trio}, from the main window only; takes App, sync::Sync and own_window::Windows. Chats
// that own windows hold are saved from the stored copy, which their windows keep up to date, then the
// settings "last" and "trio" are set as given. A save sent before the one written last writes nothing.
// Answers null.
asio::awaitable<Result<json::value>> save(Context& ctx);

// {chat}, from the own window that holds the chat; takes App and own_window::Windows (the sync state
// comes from the registry). Puts the chat into the stored list (first when it has grown, else in its
// place), then tells the main window with "chat-saved" and "away". A save of the chat sent before the one
// written last writes and tells nothing. Answers null.
asio::awaitable<Result<json::value>> save_one(Context& ctx);

}  // namespace corvella
