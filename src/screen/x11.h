#pragma once
// Screen help's own connections to the X server, for captures and for input, and whether the session
// is one that they can reach as a whole.

typedef struct _XDisplay Display;

namespace corvella::screen {

// A Wayland session's X server (Xwayland) shows and takes input for the X11 windows only.
bool x11_session();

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
