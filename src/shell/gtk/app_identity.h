#pragma once
// How the desktop knows the program: by the name of its desktop entry, com.dovik.corvella, as the
// window's class under X11 and its app id under Wayland, and by the icon of that name.

namespace corvella::gtk {

// Before GTK starts: the program's name, from which the window's class and app id are made.
void take_application_name();

// Once GTK has started: the windows' class and their default icon, the icon theme's by the entry's
// name where a theme has it (an installed Corvella), else the pictures built into the program (a run
// from the build folder).
void use_application_icon();

}  // namespace corvella::gtk
