#pragma once
// Runs work on the GTK event-loop thread, from any thread. Inline when called on that thread already.
#include <functional>

namespace corvella {

void on_main_thread(std::function<void()> work);

}  // namespace corvella
