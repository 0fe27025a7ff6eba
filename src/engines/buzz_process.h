#pragma once
// Buzz's own Claude Code process, kept in one slot for the whole application, and the ends of what the
// engines keep: a pane's Buzz step, and everything at the exit.
#include <string_view>

#include "engines/claude_process.h"

namespace corvella {
struct App;
}
namespace corvella::hub {
struct ServerHub;
}

namespace corvella::engines {

extern const char* const buzz_system_prompt;

// The slot's process when it still runs for this pick, prompt and sign-in; otherwise the old one is
// stopped and a new one started in its place. A failed sign-in leaves the slot as it is; a failed start
// leaves it empty. The slot stays locked while a program starts, so two steps at once share one process.
// Blocks while the program starts: call it on the pool for blocking work.
Result<ClaudeRef> buzz_claude_process(App& app, const Pick& pick);

// Stops the pane's turn; Buzz's process is stopped and dropped only when it is in the middle of a step,
// so an idle one stays for the next.
void stop_buzz_turn(App& app, std::string_view pane);

// The application's exit, on the main thread: every pool, slot and table of agent processes is emptied
// and each process is ended with its whole process group. Waits for nothing. `servers` may be null (no
// tool server was ever connected).
void end_all_on_exit(App& app, hub::ServerHub* servers);
// The same with the user's tool servers where the set-up keeps them, in the skills list.
void end_all_on_exit(App& app);

}  // namespace corvella::engines
