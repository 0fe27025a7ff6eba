#pragma once
// The page's switches of syncing: the memory files on or off, this computer's name, the chats being
// answered here, and a pass at once.
#include <string>
#include <string_view>

#include "core/commands.h"

namespace corvella::sync {

// The name as it is stored: white space trimmed at the ends, control characters dropped, the first 40
// characters kept; empty when nothing is left.
std::string device_name_of(std::string_view text);

// {on}: the memory switch, saved, and a scan at the next pass.
Result<json::value> sync_brain(Context& ctx);
// {name}: this computer's name, saved; the other computers see it at their next greeting.
Result<json::value> sync_rename(Context& ctx);
// {chat, on}: a chat answered here, or no longer; the other computers are poked when that changed.
Result<json::value> sync_busy(Context& ctx);
// A scan and a pass at once.
Result<json::value> sync_now(Context& ctx);

}  // namespace corvella::sync
