#include "shell/shell.h"

#include <algorithm>

namespace corvella {

bool Shell::has_window(std::string_view label) {
  auto labels = window_labels();
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

void HeadlessShell::emit(std::string_view event, const json::value& payload, std::optional<std::string_view> target) {
  std::lock_guard hold(lock_);
  sent_.push_back({std::string(event), payload, target ? std::optional<std::string>(*target) : std::nullopt});
}

std::vector<HeadlessShell::Sent> HeadlessShell::sent() {
  std::lock_guard hold(lock_);
  return sent_;
}

}  // namespace corvella
