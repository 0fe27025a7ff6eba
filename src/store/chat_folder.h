#pragma once
// The private folder of the data folder's kind where chats without a folder, and the programs Corvella
// starts for itself, work.
#include <filesystem>

#include "util/result.h"

namespace corvella::engines {

// The folder that chats without a folder, and the programs Corvella starts for itself, work in:
// "corvella-chat" under $XDG_RUNTIME_DIR, else under the data folder, made 0700 and refused when it is a
// link, belongs to another account or others may enter it. The sentence when neither place is private.
Result<std::filesystem::path> private_chat_folder();
// The same folder for callers that cannot fail: the data folder's one, as it stands, when none is private.
std::filesystem::path chat_folder();

}  // namespace corvella::engines
