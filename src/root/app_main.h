#pragma once

namespace corvella::gtk {

// The program's entry: the single-instance guard, the application context, the set-up step and the
// event loop. Returns the process's exit code.
int app_main(int argc, char** argv);

}  // namespace corvella::gtk
