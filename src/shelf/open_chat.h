#pragma once
// Opening a chat that another app keeps: its newest messages, and whether earlier ones exist, from the
// Claude Code transcript of a Claude app chat (here, or on a Mac over ssh), from the Codex app-server
// or from the Google agent's replay of the session. {"messages", "more"} and, for Claude, "model" and
// "level".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands.h"
#include "engines/agents.h"
#include "shelf/transcripts.h"
#include "util/json.h"
#include "util/result.h"

namespace corvella {
struct App;
}

namespace corvella::shelf {

inline constexpr std::size_t first_read_size = 4'000'000;
inline constexpr std::size_t most_wanted = 2000;
inline constexpr const char* no_messages_text = "This chat has no messages yet";
inline constexpr const char* unreadable_chat_text = "That chat could not be read";
inline constexpr const char* codex_late_text = "ChatGPT did not answer";

// How long the Codex app-server may take over one of the shelf's questions (opening a chat, the check
// of a chat to go on in), as long as the other questions of Codex; tests shorten it.
std::chrono::milliseconds& codex_answer_bound();

// 0 counts as 1, and more than 2000 as 2000.
std::size_t effective_want(std::uint64_t want);

inline constexpr std::size_t tail_chunk_size = std::size_t{256} * 1024;

// What one reading of a transcript's tail did: its reads, the bytes they read, and the most it held at
// once in its buffer and its messages' text.
struct TailReading {
  int reads = 0;
  std::size_t bytes_read = 0;
  std::size_t peak_bytes = 0;
};

// The newest `want` messages of a transcript file: read backwards from its end, `chunk` bytes at a time
// into one buffer and each byte once, until more than `want` messages are found or the start is reached
// (or 1,024 MB were read), all on the one open file whose size is taken once. {"messages", "more"}.
Result<json::object> read_transcript_tail(const std::filesystem::path& file, std::size_t want,
                                          std::size_t chunk = tail_chunk_size, TailReading* reading = nullptr);

// The blocking step for a Claude app chat on this computer.
Result<json::object> read_local_claude_chat(std::string_view id, std::size_t want);

// What the Mac runs: it finds the chat's session file and its transcript, prints {model, effort, size}
// on one line and then the transcript's last $2 bytes. Exit 4: no such chat; 5: no messages yet.
extern const std::string_view mac_chat_script;

// run_on_mac's shape: host, script, arguments, time limit, and the most bytes read.
using MacRunner =
    std::function<Result<std::string>(std::string_view host, std::string_view script, std::string_view args,
                                      std::chrono::seconds limit, std::size_t most)>;

// A Claude app chat on a Mac: each pass is one run of the script asking for a four times larger tail,
// of which only that tail and its first line are read. Blocking. `session` is "local_" and a checked UUID.
Result<json::object> read_mac_claude_chat(std::string_view host, std::string_view session, std::size_t want,
                                          const MacRunner& run);

// The messages of Codex turns as collected (newest first).
std::vector<ShelfMessage> codex_messages(const std::vector<json::value>& turns);

// The messages of a replay: runs of one role joined as they came, without a separator.
std::vector<ShelfMessage> replay_messages(const std::vector<engines::ReplayEntry>& entries);

// The body of `open_chat`.
asio::awaitable<Result<json::value>> open_chat(std::shared_ptr<App> app, std::string kind, std::string id,
                                               std::uint64_t want);

// The page's command: what open_chat gives, with each message longer than the page draws at first cut
// (see long_texts.h).
asio::awaitable<Result<json::value>> open_chat_command(Context& ctx);

// A part of a message that open_chat_command cut: {"ref", "at", "upto"} -> {"text", "next", "end"}.
asio::awaitable<Result<json::value>> chat_text_part_command(Context& ctx);

}  // namespace corvella::shelf
