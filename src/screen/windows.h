#pragma once
// Whether a window, a point of the screen or the window that has the keyboard belongs to Corvella itself,
// on X11, and giving the keyboard back to another program's window. Corvella's own windows are the
// toolkit's windows of this process, which carry its process id (_NET_WM_PID); a window manager's frame
// is judged by the client window inside it. A run without windows (corvella-cmd) owns none.
#include <optional>

typedef struct _XDisplay Display;

namespace corvella::screen {

using XWindow = unsigned long;

// The window, one of its ancestors, the client window of its frame, or the window it is a dialog of is
// one of ours.
bool own_window_at(Display* display, XWindow window);
// The first viewable window from the top that holds the point and takes pointer input (a window whose
// input shape is empty, such as the click-through bubble layer, passes the point below) is ours; after
// 2000 windows without a decision, counted as ours.
bool ours_at(Display* display, int x, int y);
// The window the window manager calls active (else the one with the input focus).
std::optional<XWindow> front_window(Display* display);
bool ours_in_front(Display* display);
// Gives the window the keyboard: through the window manager when one runs, else by raising and
// focusing it itself.
void bring_to_front(Display* display, XWindow window);

}  // namespace corvella::screen
