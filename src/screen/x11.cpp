#include "screen/x11.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

// Xlib's macros (None, Bool, Status...) stay below every other header.
#include <X11/Xlib.h>

namespace corvella::screen {

namespace {

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// Xlib reports errors through one process-wide handler. Screen help's own connections record theirs
// here; every other connection's go on to the handler that was there before (the GUI toolkit's).
struct Errors {
  std::mutex lock;
  std::set<Display*> ours;
  std::set<Display*> failed;
  XErrorHandler before = nullptr;
};
// Never destroyed: a drive pass's watcher thread may still close its connection while the program ends.
Errors& errors() {
  static auto* e = new Errors;
  return *e;
}

int on_x_error(Display* display, XErrorEvent* event) {
  auto& e = errors();
  XErrorHandler before = nullptr;
  {
    std::lock_guard hold(e.lock);
    if (e.ours.contains(display)) {
      e.failed.insert(display);
      return 0;
    }
    before = e.before;
  }
  return before ? before(display, event) : 0;
}

}  // namespace

bool x11_session() {
  if (env_set("WAYLAND_DISPLAY")) return false;
  if (const char* type = std::getenv("XDG_SESSION_TYPE"); type && std::string_view(type) == "wayland") return false;
  return env_set("DISPLAY");
}

XConnection::XConnection() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    XErrorHandler before = XSetErrorHandler(on_x_error);
    std::lock_guard hold(errors().lock);
    errors().before = before;
  });
  display_ = XOpenDisplay(nullptr);
  if (display_) {
    std::lock_guard hold(errors().lock);
    errors().ours.insert(display_);
  }
}

XConnection::~XConnection() {
  if (!display_) return;
  XCloseDisplay(display_);
  std::lock_guard hold(errors().lock);
  errors().ours.erase(display_);
  errors().failed.erase(display_);
}

bool XConnection::failed() {
  XSync(display_, False);
  std::lock_guard hold(errors().lock);
  return errors().failed.erase(display_) > 0;
}

}  // namespace corvella::screen
