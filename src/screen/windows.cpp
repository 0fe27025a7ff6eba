/*
 * Tells whether a window, the front window or the window under a point belongs to this process,
 * and brings a window to the front. Ownership rests on the process id property, looked for on the
 * window and its ancestors, then on the managed client inside the top-level window, then on the
 * window that client is transient for. The point test walks the root's children from the top down
 * and hands the first one that takes input there to the ownership test. Searches through the
 * window tree are bounded.
 */
#include "screen/windows.h"

#include <unistd.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "screen/x11.h"

// Xlib's macros (None, Bool, Status...) stay below every other header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace corvella::screen {

namespace {

constexpr int most_windows = 2000;
constexpr int most_depth = 64;
constexpr std::size_t most_client_search = 256;

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// The first 32-bit item of a window's property of that type, or none.
std::optional<unsigned long> first_item(Display* d, Window w, Atom property, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 1, False, type, &actual, &format, &count, &after, &data) != Success)
    return std::nullopt;
  std::optional<unsigned long> out;
  // Xlib hands out format 32 items as unsigned long, even where that type is 64 bits wide, hence
  // the cast. A property of another type comes back without data and gives none.
  if (data && actual == type && format == 32 && count >= 1) out = reinterpret_cast<unsigned long*>(data)[0];
  if (data) XFree(data);
  return out;
}

bool has_property(Display* d, Window w, Atom property) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Asks for zero length: only the type matters, and it stays 0 when the property does not exist.
  if (XGetWindowProperty(d, w, property, 0, 0, False, AnyPropertyType, &actual, &format, &count, &after, &data) !=
      Success)
    return false;
  if (data) XFree(data);
  return actual != 0;
}

// The toolkit marks every window it makes with the process id.
bool made_here(Display* d, Window w) {
  auto pid = first_item(d, w, atom(d, "_NET_WM_PID"), XA_CARDINAL);
  return pid && *pid == static_cast<unsigned long>(::getpid());
}

struct Tree {
  Window root = 0, parent = 0;
  std::vector<Window> children;  // bottom first
};

std::optional<Tree> tree_of(Display* d, Window w) {
  Tree t;
  Window* kids = nullptr;
  unsigned n = 0;
  // The child list is null for a window without children, and otherwise belongs to the caller, who
  // copies and frees it.
  if (!XQueryTree(d, w, &t.root, &t.parent, &kids, &n)) return std::nullopt;
  if (kids) {
    t.children.assign(kids, kids + n);
    XFree(kids);
  }
  return t;
}

// The window at or below `w` that the window manager manages (the one with WM_STATE), looked for
// breadth first among a bounded number of windows.
std::optional<Window> client_of(Display* d, Window w) {
  Atom state = atom(d, "WM_STATE");
  std::deque<Window> next{w};
  for (std::size_t looked = 0; !next.empty() && looked < most_client_search; ++looked) {
    Window cur = next.front();
    next.pop_front();
    if (has_property(d, cur, state)) return cur;
    if (auto t = tree_of(d, cur)) next.insert(next.end(), t->children.begin(), t->children.end());
  }
  return std::nullopt;
}

// x and y count from the window's inside corner. Without the shape extension the whole window
// takes input. With it, an empty input shape lets each point through to the windows below.
bool point_takes_input(Display* d, Window w, int x, int y, bool shapes) {
  if (!shapes) return true;
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(d, w, ShapeInput, &count, &ordering);
  bool inside = false;
  for (int i = 0; i < count && !inside; ++i)
    inside = x >= rects[i].x && y >= rects[i].y && x < rects[i].x + rects[i].width && y < rects[i].y + rects[i].height;
  if (rects) XFree(rects);
  return inside;
}

// Climbs to the ancestor directly under the root, which is the frame where a window manager
// reparents. If the tree cannot be read, the window reached so far is returned.
Window top_level_of(Display* d, Window w) {
  for (int depth = 0; depth < most_depth; ++depth) {
    auto t = tree_of(d, w);
    if (!t || t->parent == 0 || t->parent == t->root) return w;
    w = t->parent;
  }
  return w;
}

}  // namespace

bool own_window_at(Display* display, XWindow window) {
  if (!display || window == 0 || window == DefaultRootWindow(display)) return false;
  // After the climb, top is the outermost window reached, from which the search for the client
  // goes down again.
  Window top = window;
  for (int depth = 0; depth < most_depth; ++depth) {
    if (made_here(display, top)) return true;
    auto t = tree_of(display, top);
    if (!t || t->parent == 0 || t->parent == t->root) break;
    top = t->parent;
  }
  auto client = client_of(display, top);
  if (client && made_here(display, *client)) return true;
  Window owner = 0;
  // Without a managed client, the transient hint is read from the window first asked about.
  Window subject = client.value_or(window);
  if (XGetTransientForHint(display, subject, &owner) && owner != 0 && owner != subject) {
    if (made_here(display, owner)) return true;
    if (auto owner_client = client_of(display, owner); owner_client && made_here(display, *owner_client)) return true;
  }
  return false;
}

bool ours_at(Display* display, int x, int y) {
  if (!display) return false;
  auto t = tree_of(display, DefaultRootWindow(display));
  if (!t) return false;
  int shape_event = 0, shape_error = 0;
  const bool shapes = [&] {
    auto setup = hold_x_setup();
    return XShapeQueryExtension(display, &shape_event, &shape_error) != 0;
  }();
  int looked = 0;
  // Children come bottom first, so the reverse walk meets the topmost window first.
  for (auto it = t->children.rbegin(); it != t->children.rend(); ++it) {
    // Past the limit the point counts as ours, the answer that claims the point rather than
    // leaving it open.
    if (++looked > most_windows) return true;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display, *it, &a) || a.map_state != IsViewable) continue;
    const int left = a.x, top = a.y;
    // Width and height leave out the border, so it is added on both sides: at x 100, width 50 and
    // border 1, right is 152 and the last column inside is 151.
    const int right = a.x + a.width + 2 * a.border_width, bottom = a.y + a.height + 2 * a.border_width;
    if (x < left || y < top || x >= right || y >= bottom) continue;
    // Shape rectangles are from the window's inside corner, within its border.
    if (!point_takes_input(display, *it, x - left - a.border_width, y - top - a.border_width, shapes)) continue;
    // The first window that takes the point decides; windows beneath it are not asked.
    return own_window_at(display, *it);
  }
  return false;
}

std::optional<XWindow> front_window(Display* display) {
  if (!display) return std::nullopt;
  Window root = DefaultRootWindow(display);
  // An absent or zero property falls through to the input focus.
  if (auto active = first_item(display, root, atom(display, "_NET_ACTIVE_WINDOW"), XA_WINDOW); active && *active)
    return *active;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == None || focus == PointerRoot || focus == root) return std::nullopt;
  return focus;
}

bool ours_in_front(Display* display) {
  auto front = front_window(display);
  return front && own_window_at(display, *front);
}

void bring_to_front(Display* display, XWindow window) {
  if (!display || window == 0) return;
  Window root = DefaultRootWindow(display);
  // This property on the root shows a window manager that follows the EWMH convention, so
  // activation is requested by a message to the root. Otherwise the window is raised and focused
  // directly.
  if (first_item(display, root, atom(display, "_NET_SUPPORTING_WM_CHECK"), XA_WINDOW)) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = atom(display, "_NET_ACTIVE_WINDOW");
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // asked for by the user's tools, not by an application
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  } else {
    // Stacking is among siblings, so the top-level ancestor is raised, while the focus goes to the
    // window itself.
    XRaiseWindow(display, top_level_of(display, window));
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
  }
  // Waits until the server has processed the requests; a window manager may still act on the
  // message later.
  XSync(display, False);
}

}  // namespace corvella::screen
