#pragma once
// The Escape key's state on the X server, read on a display connection of the reader's own. It reads
// that one key and nothing else of the keyboard.
#include <memory>
#include <optional>
#include <utility>

namespace corvella::platform {

class EscapeKey {
 public:
  // Opens a connection to the display in DISPLAY: none where no X display opens (Wayland without
  // Xwayland, or no display at all).
  static std::optional<EscapeKey> open();
  // Whether Escape is down now: one round trip to the server.
  bool down() const;

 private:
  struct Connection;
  explicit EscapeKey(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  std::shared_ptr<Connection> connection_;
};

}  // namespace corvella::platform
