/*
 * Asks the X server which keys are down and tests Escape's bit, over one connection that copies of
 * an EscapeKey share and the last of them closes.
 */
#include "platform/x11_keys.h"

// Xlib's macros (None, Bool, Status...) stay below every other header.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace corvella::platform {

struct EscapeKey::Connection {
  Display* display = nullptr;
  KeyCode escape = 0;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (display) XCloseDisplay(display);
  }
};

std::optional<EscapeKey> EscapeKey::open() {
  auto connection = std::make_shared<Connection>();
  connection->display = XOpenDisplay(nullptr);
  if (!connection->display) return std::nullopt;
  connection->escape = XKeysymToKeycode(connection->display, XK_Escape);
  // Keycode 0 means that no key gives Escape, so down would have nothing to test.
  if (connection->escape == 0) return std::nullopt;
  return EscapeKey(std::move(connection));
}

bool EscapeKey::down() const {
  char keys[32] = {};
  XQueryKeymap(connection_->display, keys);
  // The map holds one bit per keycode: code 9 is bit 1 of keys[1].
  const unsigned code = connection_->escape;
  return (static_cast<unsigned char>(keys[code / 8]) >> (code % 8) & 1U) != 0;
}

}  // namespace corvella::platform
