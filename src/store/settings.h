#pragma once
// The "settings" section: one object with a key per user choice. Readers never fail: a missing, damaged
// or malformed section gives each reader its default. Changers hold the store lock from read to write.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace corvella {

// A copy of the value under the key; nothing when the section or the key is absent (a null is a value).
std::optional<json::value> setting_value(Store& store, std::string_view key);

// False when "claude_key" is exactly false; otherwise whether a Claude key is saved.
bool claude_key_setting(Store& store);

// The last model lists, kept by the application so the "models" section is not read on every question.
// Lock order: this lock, then the store lock.
struct ModelCache {
  std::mutex lock;
  std::optional<json::value> models;
};
// The cached lists, else the "models" section, else an empty list. Writes neither.
json::value read_models_setting(ModelCache& cache, Store& store);

// The names in "servers_off"; anything but a list of texts counts as none switched off. `order` counts
// the reads and writes of the setting, taken under the store's lock, so that a caller that keeps a copy
// can tell an older list from a newer one.
struct ServersOff {
  std::vector<std::string> names;
  std::uint64_t order = 0;
};
ServersOff servers_off_names(Store& store, std::atomic<std::uint64_t>& order);

// Takes `server` out of "servers_off" and, when `on` is false, puts it back once at the end and drops its
// member of "tools_ok", all under one hold of the store's lock, so that two switches at the same time keep
// both changes. Gives the list written, or the store's failure text.
Result<ServersOff> switch_servers_off_setting(Store& store, std::string_view server, bool on,
                                              std::atomic<std::uint64_t>& order);

// Remembers a host the user opened or allowed in a pane's browser, in the "browser" section.
// A failed write is dropped: the host is then simply not remembered.
void read_browser_setting(Store& store, std::string_view pane, std::string_view host);

}  // namespace corvella
