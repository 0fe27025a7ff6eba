#pragma once
// Going on in another app's own chat. Before each send in a live chat the page asks `resume_link`
// whether the pane may write into the original; the outcome is kept per pane in one process-wide table
// (never saved), so every later ask for the same chat is a lookup. The turn runner reads the same table.
//
// Locks: the link table and the writer table each have one lock, held only for a lookup or a change,
// never across a check, a wait for the app-server or for the blocking pool; no two are held at once.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/commands.h"
#include "util/json.h"

namespace corvella {
struct App;
}

namespace corvella::shelf {

// What a live link holds for the resumed turn.
struct Original {
  std::string app;                             // "claude" or "codex"
  std::string session;                         // Codex: the thread id; Claude: the Claude Code session id
  std::filesystem::path file;                  // where the app keeps the chat
  std::optional<std::filesystem::path> folder;  // Claude: the folder the chat works in
  std::optional<std::filesystem::path> desk;    // Claude: the desktop app's own record of the chat
};

// Either the live original or the why the page shows (it always begins with "Copy").
using LinkOutcome = std::variant<Original, std::string>;
// Either the original or a lower-case reason.
using Found = std::variant<Original, std::string>;

struct ResumeLink {
  std::string kind;  // exactly as the page sent it
  std::string id;
  LinkOutcome outcome;
};

// {"live": true, "app"} or {"live": false, "why"}.
json::value resume_link_answer(const LinkOutcome& outcome);

// The why the page shows for a reason.
std::string not_live_reason(std::string_view kind, std::string_view reason);

// The original of a Codex chat through the shared app-server ("thread/read"), or a reason.
asio::awaitable<Found> codex_thread_file(std::shared_ptr<App> app, std::string id);

// The pane's outcome for this chat: stored, or checked now and stored. Never fails.
asio::awaitable<json::value> resume_link(std::shared_ptr<App> app, std::string pane, std::string kind, std::string id);

// The `resume_link` command {pane, kind, id}.
asio::awaitable<Result<json::value>> resume_link_command(Context& ctx);

// A copy of the pane's link, if it has one.
std::optional<ResumeLink> pane_link(std::string_view pane);

// Makes the pane's link a copy with that why; a pane without a link gets none.
void make_link_copy(std::string_view pane, std::string why);

// Stops the pane's answer, forgets its link and its agent sessions.
void forget_pane(App& app, std::string_view pane);

// The pane-to-chat table, emptied (tests).
void forget_all_links();

// The writer table: an original's session -> the turn writing into it now, or that wrote it last and
// whose writes have not settled yet. Tokens come from one counter; the first is 1.
struct Writer {
  std::string pane;
  std::uint64_t turn = 0;
};
std::uint64_t register_writer(const std::string& session, const std::string& pane);
std::optional<Writer> writer_of(std::string_view session);
bool is_active_writer(std::uint64_t token, std::string_view session);
// Removes the entry only while it still holds that token.
void remove_writer(std::string_view session, std::uint64_t token);

// What this application's last resumed turn left in a chat file, compared by path components.
struct OwnWrite {
  std::string pane;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type modified;
};
std::optional<OwnWrite> own_write_of(const std::filesystem::path& file);
void note_own_write(const std::filesystem::path& file, OwnWrite write);

}  // namespace corvella::shelf
