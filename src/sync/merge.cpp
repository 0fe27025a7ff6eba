// Taking in a page of another computer's changes: settings, folder items and files at once, then the
// chats and messages, which are rebuilt into the chat list and shown to the page.
#include <algorithm>
#include <future>
#include <numeric>
#include <optional>
#include <memory>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "core/application.h"
#include "store/store.h"
#include "sync/chat_list.h"
#include "sync/names.h"
#include "sync/sync.h"

namespace corvella::sync {

namespace {

// Settings that are this computer's own, whatever another computer says of them.
bool setting_stays_here(std::string_view name) {
  return name == "trio" || name == "sync" || name == "remote" || name == "folders" || stays_local(name);
}

// The chat of a "c/<chat>" or "m/<chat>/<message>" key; empty when the key names no chat or message.
std::string_view chat_of(std::string_view key) {
  const bool message = key.starts_with("m/");
  key.remove_prefix(2);
  std::size_t slash = key.find('/');
  if (!message) return slash == std::string_view::npos ? key : std::string_view();
  if (slash == std::string_view::npos || slash + 1 == key.size()) return {};
  return key.substr(0, slash);
}

// A setting that won over what the index holds, not yet in the index: it goes in once the settings
// section took its value.
struct TakenSetting {
  std::string key;
  Item item;
};

// Writes the taken settings' values into the settings section; false when the section could not be
// read or written, and then it is left as it was.
bool write_settings(Sync& sync, const std::vector<TakenSetting>& taken) {
  bool any = std::any_of(taken.begin(), taken.end(), [](const TakenSetting& t) { return t.item.v.has_value(); });
  if (!any) return true;
  auto changed = change_section(*sync.store, "settings", [&](json::object& settings) {
    for (const auto& t : taken)
      if (t.item.v) settings[std::string_view(t.key).substr(2)] = *t.item.v;
    return true;
  });
  return changed.has_value();
}

void send_synced(Sync& sync, json::object event) {
  std::shared_ptr<Application> app;
  {
    std::lock_guard hold(sync.app_handle_lock);
    app = sync.app_handle.lock();
  }
  if (app) app->shell.emit("synced", std::move(event));
}

// Tells the page of a batch's chats on a thread of its own, once the news before it was told: the next
// batch is taken in meanwhile. The caller holds chat_list_lock.
void tell_synced(Sync& sync, json::object event) {
  // Shared with the teller, so that it is still here when no thread could be made.
  auto news = std::make_shared<json::object>(std::move(event));
  try {
    auto tell = [&sync, before = sync.telling, listed = sync.list_writing, news]() mutable {
      if (auto earlier = std::exchange(before, {}); earlier.valid()) earlier.wait();
      if (listed.valid()) listed.wait();
      send_synced(sync, std::move(*news));
    };
    sync.telling = std::async(std::launch::async, std::move(tell)).share();
  } catch (const std::system_error&) {
    // No thread to tell on: told here, after the news before it and once the list holds the chats.
    if (sync.telling.valid()) sync.telling.wait();
    if (sync.list_writing.valid()) sync.list_writing.wait();
    send_synced(sync, std::move(*news));
  }
}

}  // namespace

// NOLINTNEXTLINE(performance-unnecessary-value-param): the entries are the taker's to move from
Merged merge_incoming(Sync& sync, std::vector<ChangeEntry> entries, const Peer& from) {
  Merged out;
  bool work = false;
  {
    std::lock_guard hold(sync.device_list_lock);
    for (const Peer& peer : sync.device_list.peers)
      if (peer.id == from.id && peer.kind != "browser") work = peer.may.work;
  }
  const Sender sender{from.name, work};
  std::vector<ChangeEntry*> chat_entries;
  std::vector<TakenSetting> settings;
  for (auto& entry : entries) {
    const std::string& key = entry.key;
    if (key.starts_with("c/") || key.starts_with("m/")) {
      chat_entries.push_back(&entry);
    } else if (key.starts_with("s/")) {
      if (setting_stays_here(std::string_view(key).substr(2))) continue;
      // A key given twice in the batch is compared with the one taken first.
      auto earlier = std::find_if(settings.begin(), settings.end(), [&](const TakenSetting& t) { return t.key == key; });
      std::lock_guard hold(sync.index_lock);
      const Item* local = nullptr;
      if (earlier != settings.end()) {
        local = &earlier->item;
      } else if (auto it = sync.index.items.find(key); it != sync.index.items.end()) {
        local = &it->second;
      }
      if (!is_newer(entry.item, local)) continue;
      if (earlier != settings.end())
        earlier->item = std::move(entry.item);
      else
        settings.push_back({key, std::move(entry.item)});
    } else if (key.starts_with("f/")) {
      std::lock_guard hold(sync.index_lock);
      auto it = sync.index.items.find(key);
      if (!is_newer(entry.item, it == sync.index.items.end() ? nullptr : &it->second)) continue;
      accept_item(sync, key, std::move(entry.item));
      ++out.taken;
    } else if (key.starts_with("x/")) {
      std::optional<Item> local;
      {
        std::lock_guard hold(sync.index_lock);
        if (auto it = sync.index.items.find(key); it != sync.index.items.end()) local = it->second;
      }
      out.taken += apply_file_item(sync, entry, local ? &*local : nullptr, sender, out.fetch);
    }
  }

  if (!settings.empty()) {
    // A section that could not take them leaves them out of the index too, so that nothing says they
    // are here.
    bool written = write_settings(sync, settings);
    std::lock_guard hold(sync.index_lock);
    for (auto& t : settings) {
      if (!written && t.item.v) {
        out.untaken = true;
        continue;
      }
      accept_item(sync, std::move(t.key), std::move(t.item));
      ++out.taken;
    }
  }

  bool saved = false;
  if (!chat_entries.empty()) {
    std::lock_guard list_hold(sync.chat_list_lock);
    {
      // A chat of the list that the index has not seen yet keeps its messages: it is recorded first.
      std::unordered_set<std::string_view> named;
      std::vector<std::string> chats;
      for (ChangeEntry* entry : chat_entries)
        if (std::string_view chat = chat_of(entry->key); !chat.empty() && named.insert(chat).second)
          chats.emplace_back(chat);
      record_unseen_chats(sync, chats);
    }
    std::lock_guard index_hold(sync.index_lock);
    out.taken += chat_entries.size();
    // Looked up in key order, where one lookup leaves the next one's way through the index in the cache;
    // of a key given more than once the newest wins, as if each were taken in turn.
    std::vector<std::size_t> by_key(chat_entries.size());
    std::iota(by_key.begin(), by_key.end(), std::size_t{0});
    std::stable_sort(by_key.begin(), by_key.end(), [&](std::size_t a, std::size_t b) {
      return chat_entries[a]->key < chat_entries[b]->key;
    });
    std::vector<Index::Items::iterator> place(chat_entries.size(), sync.index.items.end());
    std::vector<char> wins(chat_entries.size(), 0);
    for (std::size_t k = 0; k < by_key.size();) {
      const std::string& key = chat_entries[by_key[k]]->key;
      std::size_t end = k + 1;
      while (end < by_key.size() && chat_entries[by_key[end]]->key == key) ++end;
      if (!chat_of(key).empty()) {
        auto at = sync.index.items.lower_bound(key);
        const Item* best = at != sync.index.items.end() && at->first == key ? &at->second : nullptr;
        std::optional<std::size_t> winner;
        for (std::size_t j = k; j < end; ++j)
          if (is_newer(chat_entries[by_key[j]]->item, best)) {
            winner = by_key[j];
            best = &chat_entries[by_key[j]]->item;
          }
        if (winner) {
          wins[*winner] = 1;
          place[*winner] = at;
        }
      }
      k = end;
    }
    // The chats in the order first taken, then the entries put in, in key order.
    std::vector<std::string> changed;
    std::unordered_set<std::string> changed_set;
    for (std::size_t i = 0; i < chat_entries.size(); ++i)
      if (wins[i])
        if (std::string_view chat = chat_of(chat_entries[i]->key); changed_set.emplace(chat).second)
          changed.emplace_back(chat);
    for (std::size_t i : by_key)
      if (wins[i])
        accept_item_at(sync, place[i], std::move(chat_entries[i]->key), std::move(chat_entries[i]->item));
    if (!changed.empty()) {
      // The chat list is made while the batch before's entries may still be on their way to the store,
      // and written on while the next batch is taken in; this batch's entries go to the store after
      // both, and are still writing when this returns (the next batch's making of the list, or any other
      // save, waits for them first). The page is told of the chats as soon as the list holds them, from a
      // thread of its own that holds no lock.
      write_index_after(sync, [&] {
        json::object event = put_chats_from_index(sync, changed);
        if (!event["chats"].as_array().empty() || !event["gone"].as_array().empty())
          tell_synced(sync, std::move(event));
      });
      saved = true;
      out.told = sync.telling;  // with the news before it: it is told after them
    }
  }
  if (!saved) save_index(sync);
  return out;
}

}  // namespace corvella::sync
