#include "core/shell.h"

#include <algorithm>

namespace corvella {

bool Shell::has_window(std::string_view label) {
  auto labels = window_labels();
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

void HeadlessShell::emit(std::string_view event, const json::value& payload, std::optional<std::string_view> target) {
  std::lock_guard hold(lock_);
  Sent one{std::string(event), payload, target ? std::optional<std::string>(*target) : std::nullopt};
  // A listener takes the events as they come; keeping them too would grow a long session without end.
  if (listener_) listener_(one);
  else sent_.push_back(std::move(one));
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
