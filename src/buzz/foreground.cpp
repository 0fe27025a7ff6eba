#include "buzz/foreground.h"

#include <unistd.h>

#include "screen/x11.h"

// Xlib's macros stay below every other header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace corvella::buzz {

namespace {

// One word of a property, or nothing.
std::optional<unsigned long> word_property(Display* d, Window w, const char* name, Atom type) {
  Atom property = XInternAtom(d, name, False);
  Atom got = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 1, False, type, &got, &format, &count, &after, &data) != Success)
    return std::nullopt;
  std::optional<unsigned long> out;
  if (data && got == type && format == 32 && count == 1) out = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return out;
}

}  // namespace

std::optional<Foreground> foreground_window(unsigned long ours_like) {
  screen::XConnection c;
  Display* d = c.get();
  if (!d) return std::nullopt;
  auto active = word_property(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (c.failed()) return std::nullopt;
  Foreground out;
  out.window = active.value_or(0);
  if (out.window == 0) return out;
  auto pid = word_property(d, out.window, "_NET_WM_PID", XA_CARDINAL);
  if (c.failed()) return std::nullopt;  // gone meanwhile
  if (pid) {
    out.ours = static_cast<pid_t>(*pid) == getpid();
  } else {
    // Without a process id the window's client tells: its ids share the client's part with ours.
    // The client id mask of the connection set-up (Xlibint names it resource_mask).
    const XID mask = reinterpret_cast<_XPrivDisplay>(d)->private4;
    out.ours = ours_like != 0 && (out.window & ~mask) == (ours_like & ~mask);
  }
  return out;
}

void activate_window(unsigned long window) {
  screen::XConnection c;
  Display* d = c.get();
  if (!d || window == 0) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;  // from a pager: the user asked for it
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(d, False);
  (void)c.failed();
}

}  // namespace corvella::buzz
