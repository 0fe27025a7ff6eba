#pragma once
// The process that ends this program's marked processes once the program has ended (forked by
// become_subreaper). It is a child of the program for the program's whole life: whoever counts the
// program's children (the tests, for what a step left running) leaves it out.
#include <sys/types.h>

namespace corvella {

// Its process id; 0 before it was started or when it could not be.
pid_t exit_watcher_pid();

}  // namespace corvella
