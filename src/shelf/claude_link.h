#pragma once
// The two file checks of a Claude desktop app chat that the live chats need: where its Claude Code
// transcript is (for the change stamp), and whether a pane may go on in the chat's own Claude Code
// session. Claude Code keeps a session as "<session id>.jsonl" in a project folder under
// ~/.claude/projects, named after the working folder. Both block: run them on the pool for blocking work.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shelf/resume_link.h"
#include "util/result.h"

namespace corvella::shelf {

// The project folder name Claude Code gives a working folder: trailing slashes and backslashes
// dropped, every character that is not an ASCII letter or digit one "-", whatever its UTF-8 length.
std::string project_folder_name(std::string_view folder);

// Whether a transcript's project folder is the one of that name. Claude Code cuts long names at 200
// bytes and puts "-" and a digest after them, so a longer name matches its first 200 bytes.
bool project_folder_matches(std::string_view name, std::string_view project_folder);

// The chat's original {"claude", the cliSessionId, its transcript, the matching folder, the session
// file}, or a lower-case reason.
Found check_claude_link(std::string_view chat_id);

struct StampFile {
  std::string session;
  std::filesystem::path file;
};

// The chat's Claude Code session and transcript; the remembered one when it is still that session's
// file, without a search.
Result<StampFile> find_stamp_transcript(std::string_view chat_id, const std::optional<StampFile>& remembered);

}  // namespace corvella::shelf
