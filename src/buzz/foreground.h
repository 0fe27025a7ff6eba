#pragma once
// Which window has the keyboard, as the window manager tells it, and handing the keyboard to another,
// over a connection of Buzz's own to the X server. Each call makes its own connection.
#include <optional>

namespace corvella::buzz {

struct Foreground {
  unsigned long window = 0;  // 0 when no window manager says
  bool ours = false;         // it belongs to this program
};

// `ours_like`: one of this program's windows, by which a window without a process id is known as ours.
std::optional<Foreground> foreground_window(unsigned long ours_like);
// Asks the window manager to give `window` the keyboard, as a pager would.
void activate_window(unsigned long window);

}  // namespace corvella::buzz
