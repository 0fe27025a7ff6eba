#pragma once
// Chats in their own windows: which chat keys each own window holds, how many own windows this run
// opened, and the lock that keeps an own window's save and the main window's save from interleaving.
// A chat key is a chat's id, or for another app's chat without a copy yet, "<app>:<that app's id>".
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/application.h"

namespace corvella::own_window {

struct Windows {
  std::mutex held_lock;
  std::map<std::string, std::vector<std::string>, std::less<>> held;  // window label -> chat keys
  std::atomic<std::uint64_t> opened{0};  // "chat-N" labels count from 1 and are never reused in a run
  // An own window's save and the main window's save each hold it from their read of the chat list to
  // their write; it guards the two orders below. Taken before held_lock and before the store's lock.
  std::mutex saving;
  // The order (Context::order) of the main window's save that wrote the list last.
  std::uint64_t list_saved_by = 0;
  // The same for each chat an own window saved, by chat id.
  std::map<std::string, std::uint64_t, std::less<>> chat_saved_by;
};

// Every key that some own window holds, each once.
std::set<std::string> held_keys(Windows& wins);

// Sends "away" with the held keys, sorted by bytes, to the main window.
void emit_away(Application& app);

}  // namespace corvella::own_window
