#pragma once
// The "keys" section: the user's API keys, each locked for this computer's user so that the file alone
// gives nothing away. An entry is {"end": the last four characters, "locked": base64 of the locked bytes,
// "by": "linux"}; key names are "claude", "codex", "gemini" and "server:<id>".
#include <optional>
#include <string>
#include <string_view>

#include "store/store.h"

namespace corvella {

inline constexpr std::string_view key_locked_by = "linux";

// Locks the key, then stores its entry (a new name at the end, an existing one replaced in place).
// Fails with "This computer could not lock or unlock the key" or "Could not save: ...".
Result<> save_locked_key(Store& store, std::string_view name, std::string_view key);
// The same with the entry's "end" given, for keys short enough that four characters would tell too much.
Result<> save_locked_key(Store& store, std::string_view name, std::string_view key, std::string_view end);

// The key text, or nothing when no usable entry is saved.
std::optional<std::string> read_saved_key(Store& store, std::string_view name);

// Removes the name's entry; the section is written in any case.
Result<> remove_saved_key(Store& store, std::string_view name);

// {"end": ...} for an entry of ours under the name (null "end" when the entry has none); else nothing.
std::optional<json::value> key_entry_status(const json::value& keys, std::string_view name);

// {"claude": status or null, "codex": ..., "gemini": ...}
json::object key_status(Store& store);

}  // namespace corvella
