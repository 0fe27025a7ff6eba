/*
 * Stores API keys as locked bytes in base64 and unlocks them on demand. One platform call does
 * both directions, chosen by its flag: true locks, false unlocks. Status queries look only at the
 * stored entry and never unlock, so they can report a key that reading then fails to give.
 */
#include "store/keys.h"

#include "platform/computer_lock.h"
#include "util/text.h"

namespace corvella {

Result<> save_locked_key(Store& store, std::string_view name, std::string_view key) {
  return save_locked_key(store, name, key, last_chars(key, 4));
}

Result<> save_locked_key(Store& store, std::string_view name, std::string_view key, std::string_view end) {
  // Locking can be slow (it may ask the Secret Service); it runs before the store lock is taken.
  auto locked = platform::computer_lock(key, true);
  // Returning before the section is touched leaves an earlier key under this name as it was.
  if (!locked) return fail(locked.error());
  json::object entry{{"end", end}, {"locked", base64_encode(*locked)}, {"by", key_locked_by}};
  return change_section(store, "keys", [&](json::object& keys) {
    keys[name] = std::move(entry);
    return true;
  });
}

std::optional<std::string> read_saved_key(Store& store, std::string_view name) {
  auto keys = store_read(store, "keys");
  if (!keys) return std::nullopt;
  const json::value* entry = member(*keys, name);
  // An entry without this mark, or with another one, counts as absent, so its bytes are never
  // passed to the unlock.
  if (!entry || text_member(*entry, "by") != key_locked_by) return std::nullopt;
  auto locked = text_member(*entry, "locked");
  if (!locked) return std::nullopt;
  auto bytes = base64_decode(*locked);
  if (!bytes) return std::nullopt;
  auto plain = platform::computer_lock(*bytes, false);
  // Bytes that unlock to something other than UTF-8 text count as no key.
  if (!plain || !is_valid_utf8(*plain)) return std::nullopt;
  return std::move(*plain);
}

Result<> remove_saved_key(Store& store, std::string_view name) {
  return change_section(store, "keys", [&](json::object& keys) {
    keys.erase(name);
    return true;
  });
}

// The outer optional tells whether there is an entry; a null "end" inside it still means that one
// is saved.
std::optional<json::value> key_entry_status(const json::value& keys, std::string_view name) {
  const json::value* entry = member(keys, name);
  if (!entry || text_member(*entry, "by") != key_locked_by) return std::nullopt;
  const json::value* end = member(*entry, "end");
  return json::value(json::object{{"end", end ? *end : json::value(nullptr)}});
}

json::object key_status(Store& store) {
  json::value keys = store_read(store, "keys").value_or(nullptr);
  json::object out;
  for (std::string_view name : {"claude", "codex", "gemini"}) out[name] = key_entry_status(keys, name).value_or(nullptr);
  return out;
}

}  // namespace corvella
