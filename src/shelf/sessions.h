#pragma once
// The code sessions that Claude's desktop app keeps on this computer: where its data folder is, which
// files are session files, the strict reading of one, the reading of many on a few threads, and the
// finding of one by its id. The app's files are only read: never written, locked or watched.
//
// On Linux the app keeps its data in an entry of "Claude-Data" under the data home, or in "Claude"
// under the configuration home; its session files sit in "claude-code-sessions", exactly three levels
// down (account, organisation, file), named "local_*.json".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace corvella::shelf {

// One code session of the app. A null value counts as missing, so a null `sessionId` is the empty id.
struct Session {
  std::string session_id;
  std::optional<std::string> cli_session_id;
  std::optional<std::string> title;
  std::optional<std::string> cwd;
  std::optional<std::string> origin_cwd;
  std::optional<double> latest_user_frame_at;
  std::optional<double> last_turn_edge_at;
  std::optional<double> last_activity_at;
  std::optional<bool> is_archived;
  std::optional<bool> is_starred;
  std::optional<std::string> scheduled_task_id;
  std::optional<std::string> model;
  std::optional<std::string> effort;
};

struct SessionFileEntry {
  std::string scope;  // "{account}/{organisation}", the names as text
  std::filesystem::path path;
};

struct ScopedSession {
  std::string scope;
  Session session;
};

struct FoundSession {
  Session session;
  std::filesystem::path path;
};

// One of the app's files whole, or nothing. Opened without blocking and read only when it is a plain
// file, so that a pipe or a device left among the app's files cannot stall the listing.
std::optional<std::string> read_app_file(const std::filesystem::path& path);

// A time as a whole number of milliseconds: cut toward zero, held to the 64-bit range, 0 for a missing
// value or one that is not a number.
std::int64_t whole_ms(std::optional<double> ms);

// The full paths of a folder's entries in the order the system lists them; nothing for a folder that
// cannot be listed (a file included).
std::vector<std::filesystem::path> list_folder(const std::filesystem::path& folder);

// Where to look, in order: every entry of "Claude-Data" under $XDG_DATA_HOME (else ~/.local/share),
// then "Claude" under $XDG_CONFIG_HOME (else ~/.config). A variable that is unset or not a full path
// falls back to the home; without a full-path HOME that place is not looked at.
std::vector<std::filesystem::path> desktop_data_candidates();

// The candidate with a "claude-code-sessions" folder whose "claude_desktop_config.json" was written
// last; one without that file ranks below every one with it, and on equal rank the later candidate wins.
Result<std::filesystem::path> find_desktop_data_folder();

// Whether a file name is a session file's: "local_" first and ".json" last, case counting.
bool is_session_file_name(std::string_view name);

// Every session file of the data folder with its scope, in listing order.
std::vector<SessionFileEntry> scan_session_files(const std::filesystem::path& data_folder);

// One session file read strictly: exactly one JSON object (white space after it only), in which every
// known key has its type (or null) and appears once; unknown keys are skipped whatever they hold.
// Nothing for a file that cannot be read or breaks a rule.
std::optional<Session> read_session_text(std::string_view bytes);
std::optional<Session> read_session_file(const std::filesystem::path& path);

// How many consecutive files each reader thread takes: at most four runs, at least one file each.
std::size_t session_run_size(std::size_t files);

// The files that read, in input order, read by up to four threads. A thread that throws adds nothing;
// a thread that cannot be started throws std::system_error once the others have ended.
std::vector<ScopedSession> read_sessions(const std::vector<SessionFileEntry>& entries);

// The session whose file is named "{id}.json": the first such file in scan order, or a failure.
Result<FoundSession> find_session(std::string_view id);

// A folder as another app writes it, in this system's own form: a "file://" address becomes its path
// (its escapes decoded); a plain path is left as it is, its slashes included.
std::string folder_text(std::string_view text);

}  // namespace corvella::shelf
