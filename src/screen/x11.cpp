#include "screen/x11.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

// Xlib's macros (None, Bool, Status...) stay below every other header.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

std::unique_lock<std::mutex> hold_x_setup() {
  static std::mutex lock;
  return std::unique_lock(lock);
}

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
  {
    auto setup = hold_x_setup();
    display_ = XOpenDisplay(nullptr);
  }
  if (display_) {
    std::lock_guard hold(errors().lock);
    errors().ours.insert(display_);
  }
}

XConnection::~XConnection() {
  if (!display_) return;
  {
    auto setup = hold_x_setup();
    XCloseDisplay(display_);
  }
  std::lock_guard hold(errors().lock);
  errors().ours.erase(display_);
  errors().failed.erase(display_);
}

namespace {

std::optional<std::vector<std::string>> class_of(Display* d, Window w) {
  XClassHint hint{nullptr, nullptr};
  if (!XGetClassHint(d, w, &hint)) return std::nullopt;
  std::vector<std::string> names;
  for (char* name : {hint.res_name, hint.res_class}) {
    if (name && *name) names.emplace_back(name);
    if (name) XFree(name);
  }
  if (names.empty()) return std::nullopt;
  return names;
}

// The window's own class, else its parents' up to the root, else its children's (a window manager's
// frame holds the app's window); no names for a window that names none; none for the root.
std::optional<std::vector<std::string>> class_around(Display* d, Window w) {
  const Window root = DefaultRootWindow(d);
  for (Window at = w; at != root && at != 0;) {
    if (auto names = class_of(d, at)) return names;
    Window root_return = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, at, &root_return, &parent, &children, &count)) break;
    if (children) XFree(children);
    at = parent;
  }
  if (w == root) return std::nullopt;
  Window root_return = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  std::optional<std::vector<std::string>> found;
  if (XQueryTree(d, w, &root_return, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !found; ++i) found = class_of(d, children[i]);
    if (children) XFree(children);
  }
  // A window that names no class at all is no terminal emulator's: every one of them names its own.
  return found ? found : std::vector<std::string>();
}

}  // namespace

std::optional<std::vector<std::string>> focused_window_class() {
  XConnection x;
  Display* d = x.get();
  if (!d) return std::nullopt;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus == None) return std::nullopt;
  if (focus == PointerRoot) {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask) || child == None)
      return std::nullopt;
    focus = child;
  }
  auto names = class_around(d, focus);
  if (x.failed()) return std::nullopt;  // the window went away while it was looked at
  return names;
}

bool XConnection::failed() {
  XSync(display_, False);
  std::lock_guard hold(errors().lock);
  return errors().failed.erase(display_) > 0;
}

}  // namespace corvella::screen
