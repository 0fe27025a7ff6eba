#pragma once
// Screen help's own connections to the X server, for captures and for input, and whether the session
// is one that they can reach as a whole.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace corvella::screen {

// Why screen help cannot start outside an X11 session, and how to get one.
inline constexpr const char* x11_needed =
    "Corvella needs an X11 session for screen help. Sign out, choose an X11 (Xorg) session in the login "
    "screen's session menu, and sign in again";

// A Wayland session's X server (Xwayland) shows and takes input for the X11 windows only.
bool x11_session();

// The class names (instance, then class) of the window that takes typed keys: the focused window, or
// the one under the pointer when the focus follows the pointer, or the nearest window around it that
// names its class; no names when none of them names one. None when there is no X server or no such
// window (the keys would go to the root window), or the window went away meanwhile.
std::optional<std::vector<std::string>> focused_window_class();

// Held while one of our connections opens or closes, and while a connection takes up an extension for
// the first time. The X libraries keep one table per extension for every connection of the process, and
// do not guard it for that: the input extension's table is freed when the last connection that used it
// closes, so a connection taking it up on one thread while another closes on a second thread finds it
// gone (a watch ending as a drive pass starts did so).
std::unique_lock<std::mutex> hold_x_setup();

// One connection of its own, closed on every path. Its X errors are recorded here rather than ending
// the program; every other connection's go on to the handler that was there before (the toolkit's).
class XConnection {
 public:
  XConnection();
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  Display* get() const { return display_; }
  // Whether a request since the last call failed; the requests are waited for first.
  bool failed();

 private:
  Display* display_ = nullptr;
};

}  // namespace corvella::screen
