#pragma once
// Chats in their own windows: which chats the own windows hold and how many were opened in this run.
#include <map>
#include <mutex>
#include <string>

namespace corvella::own_window {

struct Windows {
  std::mutex table_lock;
  std::map<std::string, std::string, std::less<>> chats;  // window label -> chat key
  std::mutex count_lock;
  unsigned opened = 0;  // "chat-N" labels count from 1 and are never reused in a run
  std::mutex order_lock;  // guards no data: serialises the open and close steps
};

}  // namespace corvella::own_window
