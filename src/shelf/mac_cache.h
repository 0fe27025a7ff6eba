#pragma once
// The Macs' chat lists: asked over ssh by `mac_shelf`, kept for the whole run in one process-wide cache
// that is mirrored in "macs-cache.json" in the data folder, and merged into this computer's Claude list.
// A Mac that was not reached in this run still shows its last list, its chats offline.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace corvella::shelf {

inline constexpr std::string_view mac_cache_file = "macs-cache.json";

// Sent to the Mac's sh: the app's sidebar settings on one line, then one line {scope, chat} per session
// file. Exit 3 when the Mac has no jq.
extern const std::string_view mac_listing_script;

// The cached groups of one Mac that list_macs gives now, under its current name.
struct MacGroups {
  std::string host, name;
  json::array groups;
  bool online = false;
};

// A file of at most 32 MB read whole and parsed, or nothing; a FIFO or a folder in its place is nothing
// too, read without waiting.
std::optional<json::value> read_json_file(const std::filesystem::path& path);

// Loads the cache file of `data_folder` on the first call of the run, and answers in list_macs order.
std::vector<MacGroups> cached_mac_groups(const std::filesystem::path& data_folder);

// This computer's groups with the Macs' chats merged in (by group id, then by name; "pinned" and
// "sessions" by id only), followed by one group per Mac for the chats that found no place.
json::array merge_mac_groups(json::array groups, const std::vector<MacGroups>& macs);

// {"id", "title", "at"}: the form a chat is kept in, its folder dropped.
json::value trim_chat(const json::value& chat);

// The (scope, chat) of each output line that is JSON with a text "scope".
std::vector<std::pair<std::string, json::value>> read_mac_script_lines(std::string_view text);

// A Mac chat's id "mac:{host}:local_{uuid}" as {host, "local_{uuid}"}; nothing for any other id. The
// UUID may be written hyphenated or as 32 digits, in braces or as a URN.
std::optional<std::pair<std::string, std::string>> split_mac_chat_id(std::string_view id);

using MacClock = std::function<std::chrono::steady_clock::time_point()>;

// The `mac_shelf` answer {"online", "error"}, or "Corvella does not know that computer". A Mac read
// successfully less than 120 s ago is not asked again; the Mac has `limit` to list its chats.
Result<json::value> list_mac_chats(const std::filesystem::path& data_folder, std::string_view host,
                                   const MacClock& now = std::chrono::steady_clock::now,
                                   std::chrono::seconds limit = std::chrono::seconds(15));

// Empties the cache so that the next call loads the file again, as at the start of a run.
void forget_mac_cache();

}  // namespace corvella::shelf
