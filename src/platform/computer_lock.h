#pragma once
// Locks API keys to the current user of this computer, so that the data file alone gives nothing away.
//
// A locked key is AES-256-GCM under a per-user master key that never sits next to the data: it lives in
// the desktop keyring (Secret Service), or where no keyring answers, in a private file under the user's
// data folder. Every failure is the same plain sentence; the cause stays out of messages and logs.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvella::platform {

enum class KeySource { SecretService, File };

// lock=true turns plain bytes into locked bytes; lock=false turns locked bytes back into plain ones.
Result<std::string> computer_lock(std::string_view bytes, bool lock);

// The same with a given 32-byte master key; computer_lock passes master_key().
// Locked form: version byte (1) | 12-byte nonce | ciphertext | 16-byte tag, the version byte bound as AAD.
Result<std::string> computer_lock_with(std::string_view master, std::string_view bytes, bool lock);

// The 32-byte master key: from the Secret Service when one answers, otherwise from master_key_file().
// `used`, when given, says which of the two it came from (or was last tried, on failure).
Result<std::string> master_key(KeySource* used = nullptr);

// The key kept in the Secret Service, stored there on first use; fails when no service answers.
// On first use an existing valid key file is adopted rather than a fresh key made, so that keys locked
// while the keyring was away stay readable.
Result<std::string> secret_service_master_key();

// The key kept in `file` as exactly 32 raw bytes, made on first use. A file that is not a regular file
// (a symlink included), is not owned by the current user, grants group or others anything, or is not
// 32 bytes long is refused, never replaced.
Result<std::string> file_master_key(const std::filesystem::path& file);

// $XDG_DATA_HOME/corvella/master.key, with $HOME/.local/share standing in when XDG_DATA_HOME is unset,
// empty or relative. Empty when HOME is unset or relative too, which file_master_key refuses.
std::filesystem::path master_key_file();

}  // namespace corvella::platform
