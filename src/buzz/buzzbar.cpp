#include "buzz/buzzbar.h"

#include <mutex>

namespace corvella::buzz {

namespace {

struct BuzzBar {
  std::mutex lock;
  std::set<std::string, std::less<>> busy;
};

BuzzBar& bar() {
  static BuzzBar the_bar;
  return the_bar;
}

}  // namespace

void start_buzzbar_thread(std::string_view pane, bool busy) {
  auto& b = bar();
  std::lock_guard hold(b.lock);
  if (busy) {
    b.busy.emplace(pane);
  } else if (auto it = b.busy.find(pane); it != b.busy.end()) {
    b.busy.erase(it);
  }
}

std::set<std::string> busy_panes() {
  auto& b = bar();
  std::lock_guard hold(b.lock);
  return {b.busy.begin(), b.busy.end()};
}

}  // namespace corvella::buzz
