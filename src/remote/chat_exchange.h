#pragma once
// The chat list that the main window and the phones share. Each side sends only what changed (a delta:
// "chats", "gone", "order", and from the main window "live"); the phone remote keeps a copy of the list
// for the phones, built from the stored chats on first use, and hands every delta on as it came.
#include <cstdint>

#include "core/commands.h"
#include "remote/remote.h"

namespace corvella {

// The copy made from the stored "chats" value: the elements that are objects with a text "id", in order.
ChatMirror build_chat_mirror(const std::optional<json::value>& stored);

// The caller holds the mirror lock: builds the copy from the stored chats when there is none.
void keep_chat_mirror(RemoteState& remote);

// A start's copy of the stored chats: begun before the store is read, placed once read. The deltas
// that come between are merged into it as it is placed, so that none is lost to the read.
void begin_chat_mirror(RemoteState& remote);
void place_chat_mirror(RemoteState& remote, std::optional<ChatMirror> made);

// Merges a delta into the copy, under its lock (built from the store when absent). Only a delta from
// the main window may set "live".
void apply_chat_delta(RemoteState& remote, const json::value& delta, bool from_main_window);

// A phone's delta: merged, to the main window as "remote-chats", and as "sync" to the other phones.
void spread_phone_delta(RemoteState& remote, const json::value& delta, std::uint64_t sender);

// The remote_sync command {delta}: the main window's delta, merged and pushed to every phone. Null.
Result<json::value> remote_sync(Context& ctx);

}  // namespace corvella
