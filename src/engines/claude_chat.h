#pragma once
// A chat pane's Claude Code process: kept while it fits the pane's pick, folder, prompt and way of
// payment, replaced when it does not, and at most five idle ones kept in all. Also the one-off processes
// that small jobs start on the small model.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/chat_text.h"
#include "engines/claude_process.h"

namespace corvella {
struct App;
}

namespace corvella::engines {

// A pane's start of a Claude Code process in progress.
struct ClaudeStarting {
  OneShotRef<bool> done = make_one_shot<bool>();  // set once the start's outcome is filed
  std::atomic<bool> dropped{false};               // the pane's sessions were dropped meanwhile
};

// "model|level|fast|folder|prompt before its project paragraph".
std::string claude_process_key(const Pick& pick, const std::optional<std::filesystem::path>& folder,
                               std::string_view system_prompt);

// The chat's system prompt without its project paragraph.
std::string chat_system_prompt(App& app, std::string_view pane, const std::optional<std::filesystem::path>& folder);

// The pane's process, reused or started (not waited for). `refuse`: fail with "This chat is already
// answering" when the pane runs a turn. The start runs on the pool for blocking work and holds no lock
// while the program starts: other panes start theirs at the same time, while a second call for the same
// pane waits for the start in progress and then looks again. A start that `drop_pane_sessions` drops
// gives "Stopped" and leaves no process behind.
asio::awaitable<Result<ClaudeRef>> claude_chat_turn(std::shared_ptr<App> app, std::string pane, Pick pick,
                                                    std::optional<std::filesystem::path> folder,
                                                    std::optional<SignIn> sign_in, std::optional<std::string> resume,
                                                    bool refuse);

// Forgets the pane's sessions of one engine kind after a failed turn ("claude" stops its process, or
// the start of one in progress).
void drop_pane_sessions(App& app, std::string_view pane, std::string_view kind);

// The small model every one-off run uses.
Pick haiku_pick();

// A Claude Code process for a small job: the small model, no folder, no tool door, no web search; the
// plain chat prompt when `system_prompt` is empty. The caller owns and stops it. Started on the pool for
// blocking work.
asio::awaitable<Result<ClaudeRef>> start_claude_with_prompt(std::shared_ptr<App> app, std::string system_prompt,
                                                            std::optional<SignIn> sign_in);

}  // namespace corvella::engines
