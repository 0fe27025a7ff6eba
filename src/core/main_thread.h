#pragma once
// Runs work on the GTK event-loop thread, from any thread. The work is always queued onto the default
// main context, never run on the calling thread: before the loop runs it waits for it, and once the loop
// has ended it is dropped (destroyed without running) and `dropped`, when given, is called instead, on
// whichever thread drops it. Work queued from several threads runs in the order it was queued.
#include <functional>

namespace corvella {

void on_main_thread(std::function<void()> work, std::function<void()> dropped = {});

// True on the thread that runs the event loop, while it runs it.
bool on_the_main_thread();

// Called on the main thread once the event loop has returned: what is still queued is dropped, and so is
// all work queued from now on.
void main_loop_ended();

}  // namespace corvella
