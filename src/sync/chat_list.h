#pragma once
// The chat list on its way between the pages and the "chats" section. Every chat and message is meant to
// become a sync record, so the list is only ever written here: load, save and save_one hand it over and
// never write the section themselves. Until computers pair, recording means entering the keys that this
// computer's pages have held and giving every message a stable id; the list is stored as it came, every
// key and its order kept.
#include <cstdint>
#include <string>
#include <string_view>

#include "sync/sync.h"
#include "util/json.h"
#include "util/result.h"

namespace corvella::sync {

// The first 16 bytes of the SHA-256 of the bytes, as 32 lower-case hexadecimal digits.
std::string short_hash(std::string_view bytes);

// The message's own `id` when it is a text. Otherwise "h" and the short_hash of
// "<chat id>|<position>|<role as JSON, null when missing>|<first 200 characters of text>", so a message
// stored before messages had ids gets the same id at every load.
std::string message_id(std::string_view chat_id, std::uint64_t position, const json::value& message);

struct SplitChats {
  json::value chats;     // always an array
  bool changed = false;  // a chat was split, or lost panes without messages
};

// Older lists held chats with several panes side by side. Each pane that has messages becomes a chat of
// its own: the first keeps the chat's id, the others get new random ids, and with more than one the
// titles say which model each pane talked to ("T (Opus)"). A chat with at most one pane that has its
// messages stays as it is; anything that is not an array gives an empty list. Reads the "models" section
// only when a title needs a model's name.
SplitChats chat_from_panes(Sync& sync, json::value chats);

// Records the list as this computer's chat list and writes it as the "chats" section. Fails with
// "Nothing to save" when it is not an array, or with the store's "Could not save: ...".
Result<> build_chat_list(Sync& sync, const json::value& chats);

// The chat list for a page that starts. The first time a data folder is loaded it copies "chats.json"
// to "chats before sync.json" and answers the split list without recording anything. After that it
// splits, numbers and records the stored list, and answers it as stored. A "chats" section that cannot
// be read, does not parse or is not a list answers empty and is left as it is on the disk.
json::value chats_for_load(Sync& sync);

}  // namespace corvella::sync
