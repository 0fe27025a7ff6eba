#include "sync/chat_list.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "core/application.h"
#include "store/store.h"
#include "util/safe.h"
#include "util/text.h"

namespace corvella::sync {

namespace fs = std::filesystem;

namespace {

std::string_view chat_id_of(const json::value& chat) { return text_member(chat, "id").value_or(""); }

// Looked up first so that a key held already costs no allocation: the whole list comes on every save.
void enter(KeySet& keys, const std::string& key) {
  if (keys.find(key) == keys.end()) keys.emplace(key);
}

// Calls on_chat(chat) for every chat object and on_message(chat id, position, message) for every message
// object of every pane, counting each pane's messages from 0 (other values hold their place).
template <class Chats, class OnChat, class OnMessage>
void walk(Chats& chats, OnChat&& on_chat, OnMessage&& on_message) {
  for (auto& chat : chats) {
    if (!chat.is_object()) continue;
    on_chat(chat);
    std::string_view id = chat_id_of(chat);
    auto* panes = chat.get_object().if_contains("panes");
    if (!panes || !panes->is_array()) continue;
    for (auto& pane : panes->get_array()) {
      auto* messages = pane.is_object() ? pane.get_object().if_contains("messages") : nullptr;
      if (!messages || !messages->is_array()) continue;
      std::uint64_t position = 0;
      for (auto& message : messages->get_array()) {
        if (message.is_object()) on_message(id, position, message);
        ++position;
      }
    }
  }
}

bool lacks_ids(const json::array& chats) {
  bool lacking = false;
  walk(chats, [](const json::value&) {},
       [&](std::string_view, std::uint64_t, const json::value& m) { lacking = lacking || !text_member(m, "id"); });
  return lacking;
}

// The caller holds the present-keys lock. Gives each message without a text id its message_id and
// enters every chat and message; true when an id was given.
bool number_and_enter(KeySet& present, json::array& chats) {
  bool changed = false;
  std::string key;
  walk(
      chats,
      [&](json::value& chat) {
        key.assign("c/").append(chat_id_of(chat));
        enter(present, key);
      },
      [&](std::string_view chat, std::uint64_t position, json::value& m) {
        if (!text_member(m, "id")) {
          std::string id = message_id(chat, position, m);
          m.get_object()["id"] = id;
          changed = true;
        }
        key.assign("m/").append(chat).append("/").append(m.get_object().at("id").get_string());
        enter(present, key);
      });
  return changed;
}

void enter_keys(KeySet& present, const json::array& chats) {
  std::string key;
  walk(
      chats,
      [&](const json::value& chat) {
        key.assign("c/").append(chat_id_of(chat));
        enter(present, key);
      },
      [&](std::string_view chat, std::uint64_t, const json::value& m) {
        key.assign("m/").append(chat).append("/").append(m.get_object().at("id").get_string());
        enter(present, key);
      });
}

bool has_messages(const json::value& pane) {
  const auto* m = member(pane, "messages");
  return m && m->is_array();
}

bool needs_split(const json::value& chat) {
  const auto* panes = member(chat, "panes");
  if (!panes || !panes->is_array() || panes->get_array().empty()) return false;
  const auto& list = panes->get_array();
  bool any = false, all = true;
  for (const auto& pane : list) {
    bool has = has_messages(pane);
    any = any || has;
    all = all && has;
  }
  if (list.size() == 1 && all) return false;
  // No pane to keep and none that can be given messages: pass the chat through as it is.
  return any || list.front().is_object();
}

std::string model_name(const json::value& pane, const json::value& models) {
  const json::value* pick = member(pane, "pick");
  const json::value* kind = pick ? member(*pick, "kind") : nullptr;
  const json::value* model = pick ? member(*pick, "model") : nullptr;
  if (kind && kind->is_string() && kind->get_string() == "auto") return "Auto";
  const json::value none(nullptr);
  if (models.is_array()) {
    for (const auto& group : models.get_array()) {
      const json::value* id = member(group, "id");
      if (*(id ? id : &none) != *(kind ? kind : &none)) continue;
      if (const auto* list = member(group, "models"); list && list->is_array()) {
        for (const auto& m : list->get_array()) {
          const json::value* mid = member(m, "id");
          if (*(mid ? mid : &none) != *(model ? model : &none)) continue;
          if (auto name = text_member(m, "name")) return std::string(*name);
          break;
        }
      }
      break;
    }
  }
  if (model && model->is_string()) return std::string(model->get_string());
  return "AI";
}

// One chat for each pane worth keeping, in pane order.
void split_into(json::array& out, json::value chat, const std::function<const json::value&()>& models) {
  auto& obj = chat.get_object();
  json::array panes = std::move(obj["panes"].get_array());
  std::vector<json::value> kept;
  for (auto& pane : panes)
    if (has_messages(pane)) kept.push_back(std::move(pane));
  if (kept.empty()) {
    kept.push_back(std::move(panes.front()));
    kept.back().get_object()["messages"] = json::array();
  }
  std::string title(text_member(chat, "title").value_or("New chat"));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    json::object copy = obj;
    if (kept.size() > 1) copy["title"] = title + " (" + model_name(kept[i], models()) + ")";
    if (i > 0) copy["id"] = new_uuid();
    copy["panes"] = json::array{std::move(kept[i])};
    out.push_back(std::move(copy));
  }
}

// The list's compact JSON text, made in parts on several threads while `meanwhile` runs on this one:
// the list is most of what the app keeps, and one thread takes 40 ms to write 28 MB of it out.
std::string list_text(const json::array& list, const std::function<void()>& meanwhile) {
  std::size_t parts = list.size() < 64 ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  std::vector<std::future<std::string>> made;
  for (std::size_t p = 0; p < parts; ++p) {
    std::size_t from = list.size() * p / parts, to = list.size() * (p + 1) / parts;
    made.push_back(std::async(std::launch::async, [&list, from, to] {
      std::string out;
      for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += ',';
        out += json::serialize(list[i]);
      }
      return out;
    }));
  }
  meanwhile();
  std::vector<std::string> texts;
  std::size_t size = 2 + parts;
  for (auto& f : made) size += texts.emplace_back(f.get()).size();
  std::string out;
  out.reserve(size);
  out += '[';
  for (const auto& t : texts) {
    if (out.size() > 1 && !t.empty()) out += ',';
    out += t;
  }
  out += ']';
  return out;
}

// The store's write of the section, with the text made as above.
Result<> write_list(Store& store, const json::array& list, const std::function<void()>& meanwhile = [] {}) {
  std::string text = list_text(list, meanwhile);
  std::lock_guard hold(store.lock);
  auto is_list = [](const json::value& v) { return v.is_array(); };
  if (auto may = may_write_section(store, "chats", is_list); !may) return may;
  auto written = tools::write_file_atomic(section_path(store.folder, "chats"), text);
  if (!written) return fail("Could not save: " + written.error().text);
  return {};
}

enum class Stored { missing, list, unusable };

// The section as the store holds it, and whether load may write over it.
std::pair<Stored, json::value> read_stored(Store& store) {
  std::lock_guard hold(store.lock);
  auto read = read_json_section(store, "chats");
  if (!read) return {Stored::unusable, nullptr};
  if (!*read) {
    // Nothing from a file that is there: it did not parse and the store kept a copy of it aside.
    std::error_code ec;
    auto type = fs::symlink_status(section_path(store.folder, "chats"), ec).type();
    return {type == fs::file_type::not_found ? Stored::missing : Stored::unusable, nullptr};
  }
  if (!(*read)->is_array()) {
    // The page's next save replaces it; until it is copied aside, that save is refused.
    (void)keep_aside(store, "chats");
    return {Stored::unusable, nullptr};
  }
  return {Stored::list, std::move(**read)};
}

// The whole file, or nothing when it cannot be read whole.
std::optional<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in.is_open()) return std::nullopt;
  auto size = in.tellg();
  if (size < 0) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), size) || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return bytes;
}

// The caller holds the chat-list lock. True when the one-time copy of "chats.json" was due in this run
// of load, whether or not it worked. Its bytes are read here, under that lock, so that a save landing
// before they are written never becomes the copy; until they are written, every load counts it as due.
bool copy_before_sync(Sync& sync) {
  if (sync.copy_on_its_way) return true;
  const fs::path& folder = sync.store->folder;
  fs::path from = folder / "chats.json";
  fs::path to = folder / "chats before sync.json";
  std::error_code ec;
  if (fs::symlink_status(from, ec).type() != fs::file_type::regular) return false;
  if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) return false;
  // Written only from a whole read: a short copy would count as made and never be made again. A copy
  // that fails is tried again at the next load.
  auto bytes = read_bytes(from);
  if (!bytes) return true;
  // On the program's pool for blocking work, so that the page's answer does not wait for 28 MB to reach
  // the disk; at once where there is no program (a tool, a test).
  std::shared_ptr<Application> app;
  {
    std::lock_guard hold(sync.app_handle_lock);
    app = sync.app_handle.lock();
  }
  if (!app) {
    (void)tools::write_file_atomic(to, *bytes);
    return true;
  }
  sync.copy_on_its_way = true;
  asio::post(app->runtime.blocking(), [&sync, to = std::move(to), bytes = std::move(*bytes)] {
    (void)tools::write_file_atomic(to, bytes);
    std::lock_guard hold(sync.chat_list_lock);
    sync.copy_on_its_way = false;
  });
  return true;
}

}  // namespace

std::string short_hash(std::string_view bytes) { return sha256_hex(bytes).substr(0, 32); }

std::string message_id(std::string_view chat_id, std::uint64_t position, const json::value& message) {
  if (auto id = text_member(message, "id")) return std::string(*id);
  std::string text(chat_id);
  text += '|';
  text += std::to_string(position);
  text += '|';
  const json::value* role = member(message, "role");
  text += role ? to_json(*role) : "null";
  text += '|';
  if (auto body = text_member(message, "text")) text += first_chars(*body, 200);
  return "h" + short_hash(text);
}

SplitChats chat_from_panes(Sync& sync, json::value chats) {
  SplitChats out{json::array(), false};
  if (!chats.is_array()) return out;
  auto& list = chats.get_array();
  bool any = false;
  for (const auto& chat : list) any = any || needs_split(chat);
  if (!any) {
    out.chats = std::move(chats);
    return out;
  }
  std::optional<json::value> models;
  auto read_models = [&]() -> const json::value& {
    if (!models) models = store_read(*sync.store, "models").value_or(nullptr);
    return *models;
  };
  json::array result;
  result.reserve(list.size());
  for (auto& chat : list) {
    if (!needs_split(chat)) {
      result.push_back(std::move(chat));
      continue;
    }
    split_into(result, std::move(chat), read_models);
  }
  out.chats = std::move(result);
  out.changed = true;
  return out;
}

Result<> build_chat_list(Sync& sync, const json::value& chats) {
  std::lock_guard hold(sync.chat_list_lock);
  if (!chats.is_array()) return fail("Nothing to save");
  std::lock_guard present(sync.seen_keys_lock);
  // The page gives its messages ids before it saves, so a copy is needed only for older lists.
  if (lacks_ids(chats.get_array())) {
    json::value numbered = chats;
    number_and_enter(sync.seen_keys, numbered.get_array());
    return write_list(*sync.store, numbered.get_array());
  }
  return write_list(*sync.store, chats.get_array(), [&] { enter_keys(sync.seen_keys, chats.get_array()); });
}

json::value chats_for_load(Sync& sync) {
  Store& store = *sync.store;
  // Held from the read to the write, so that a save landing in between is never written over with the
  // list as it was before it.
  std::lock_guard hold(sync.chat_list_lock);
  auto [state, stored] = read_stored(store);
  if (copy_before_sync(sync)) return chat_from_panes(sync, std::move(stored)).chats;
  if (state == Stored::unusable) return json::array();

  auto split = chat_from_panes(sync, std::move(stored));
  bool changed = split.changed;
  {
    std::lock_guard present(sync.seen_keys_lock);
    changed = number_and_enter(sync.seen_keys, split.chats.get_array()) || changed;
  }
  // A list read back unchanged is what the section holds already: 28 MB are not written again for it.
  if (changed || state == Stored::missing) (void)write_list(store, split.chats.get_array());
  return std::move(split.chats);
}

}  // namespace corvella::sync
