#pragma once
// The chat list on its way between the pages and the "chats" section. Every chat and message is an item
// of the change index ("c/<chat>", "m/<chat>/<message>"), and the stored list is always the index's view
// of them: load, save and save_one hand their lists over here and never write the section themselves.
// What the page had in this run and no longer has becomes a deletion mark; what came from another
// computer and never reached the page is kept, put first and sent to the page as "synced".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// The folder a chat from the page works in, as other computers can find it: {"fid", "rel"} when it lies
// in one of this computer's synced folders (the one with the smallest id; "rel" in "/" form, "" for the
// folder itself), {"name", "dev", "dn", "path"} elsewhere, the chat's "folderAway" as it came when it has
// no folder, else null. Takes the device-list lock.
json::value folder_ref(Sync& sync, const json::value& chat);

// The chat as the index holds it, made for this computer: "fref" resolved to "folder" (or "folderAway"
// when it has no place here), one pane whose messages follow each other by `after`, then `made`, `by`
// and id. Nothing for a chat the index lacks or holds as deleted. The caller holds index_lock.
std::optional<json::object> chat_from_index(Sync& sync, std::string_view chat_id);

// Every "path" text in the value that names a file of the data folder's "pictures" folder becomes
// "corvella-pic:<file name>" (to_index), and back to this data folder's path (from the index).
void swap_picture_refs(Sync& sync, json::value& value, bool to_index);

// Records every chat and message of the list that changed (only the first pane's messages), marks what
// the page dropped as deleted, and writes the "chats" section rebuilt from the index; index.json only
// when a number was given out, and then the peers are asked for a pass. Fails with "Nothing to save"
// when it is not an array, or with the store's "Could not save: ..." (the index keeps the changes).
Result<> build_chat_list(Sync& sync, const json::value& chats);

// Records the chats of these ids that the "chats" section holds and the index has never had, with their
// messages, as a save records a chat, so that what another computer sends for the same ids meets them
// instead of replacing them. The page's seen keys are left as they are. The caller holds chat_list_lock
// and not index_lock.
void record_unseen_chats(Sync& sync, const std::vector<std::string>& ids);

// Brings the chats of these ids in the "chats" section to what the index holds of them now: a chat is
// replaced at its place, one not in the list goes first, one the index no longer makes is taken out. A
// section that does not read as a list is rebuilt whole from the index, as a load does; one that cannot
// be read is left alone. Gives what the page is to be told, {"chats": the chats made, "gone": the ids
// taken out}. A list whose chats all stay in it may still be on its way to the disk when this returns
// (Sync::list_writing), for the index's save to wait for. The caller holds chat_list_lock and index_lock.
json::object put_chats_from_index(Sync& sync, const std::vector<std::string>& ids);

// The chat list for a page that starts. The first time a data folder is loaded it copies "chats.json"
// to "chats before sync.json" (when that copy fails it answers the split list and records nothing).
// Then it splits, numbers and records the stored list and answers the list rebuilt from the index. A
// "chats" section that does not parse or is not a list is kept aside by the store and rebuilt from the
// index; one that cannot be read is left on the disk, and the index's chats are answered.
json::value chats_for_load(Sync& sync);

}  // namespace corvella::sync
