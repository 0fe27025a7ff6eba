#pragma once
// The sync state. Syncing between the user's computers is not built yet: the state holds the store
// handle, the chat-list lock and the keys present on this computer, which the chat list's load and save
// already use.
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "store/store.h"

namespace corvella {
struct Application;
}

namespace corvella::sync {

struct Sync {
  StoreHandle store;
  std::mutex chats_lock;  // serialises all work on the chat list
  std::mutex present_lock;
  std::set<std::string, std::less<>> present;  // "c/<chat>" and "m/<chat>/<message>" held in this run
  // Under chats_lock: the one-time copy of "chats.json" is read and on its way to the disk.
  bool copy_on_its_way = false;
  // Set once by the set-up step.
  std::mutex app_lock;
  std::weak_ptr<Application> app;
};

std::shared_ptr<Sync> start_sync(const std::filesystem::path& data_folder, StoreHandle store);

}  // namespace corvella::sync
