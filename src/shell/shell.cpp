/*
 * Keeps a headless shell's events as a record under one lock, with an optional listener.
 */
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
  // Called under the lock, so listener calls follow the record's order; it gets a reference into
  // the record, good only for the call.
  if (listener_) listener_(sent_.back());
}

void HeadlessShell::listen(std::function<void(const Sent&)> f) {
  std::lock_guard hold(lock_);
  listener_ = std::move(f);
}

std::vector<HeadlessShell::Sent> HeadlessShell::sent() {
  std::lock_guard hold(lock_);
  return sent_;
}

}  // namespace corvella
