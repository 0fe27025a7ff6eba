/*
 * Leads from a chat id to its Claude Code transcript in fixed steps: the app's session record, the
 * UUID in it, then the transcript search. find_stamp_transcript ends there and may skip the
 * search; check_claude_link goes on to require a recorded working folder that fits the
 * transcript's project folder and still exists. A step that fails ends the check with its own
 * reason.
 */
#include "shelf/claude_link.h"

#include <cstdlib>
#include <system_error>

#include "shelf/sessions.h"
#include "shelf/transcripts.h"
#include "util/text.h"

namespace corvella::shelf {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t long_name = 200;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The session id the chat's transcript is named after, when the app has one that is a UUID.
std::optional<std::string> cli_session(const Session& s) {
  // Anything but a UUID counts as no session yet, so such text never reaches the transcript
  // search.
  if (!s.cli_session_id || !uuid_form(*s.cli_session_id)) return std::nullopt;
  return s.cli_session_id;
}

constexpr const char* no_messages_text = "this chat has no messages yet";
constexpr const char* no_transcript_text = "its transcript is not on this computer";

}  // namespace

std::string project_folder_name(std::string_view folder) {
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.remove_suffix(1);
  std::string name;
  name.reserve(folder.size());
  std::size_t continuation = 0;  // bytes still owed to the character in progress
  for (char ch : folder) {
    auto b = static_cast<unsigned char>(ch);
    // Later bytes of a character already written as one "-" are skipped; a stray one, with nothing
    // owed, gets its own "-". For example "/tmp/é b/" loses its last slash and becomes "-tmp---b".
    if (continuation > 0 && (b & 0xC0) == 0x80) {
      --continuation;
      continue;
    }
    continuation = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    bool keep = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    name.push_back(keep ? ch : '-');
  }
  return name;
}

bool project_folder_matches(std::string_view name, std::string_view project_folder) {
  if (name.size() <= long_name) return same_ignoring_case(name, project_folder);
  // The 202 bytes are the 200 compared, the "-" and at least one byte of digest, which also keeps
  // the index below in range. The digest is not compared, so two long folders that share their
  // first 200 bytes both match.
  return project_folder.size() >= long_name + 2 &&
         same_ignoring_case(name.substr(0, long_name), project_folder.substr(0, long_name)) &&
         project_folder[long_name] == '-';
}

Found check_claude_link(std::string_view chat_id) {
  auto found = find_session(chat_id);
  if (!found) return std::string("Claude's app no longer has this chat");
  const Session& s = found->session;
  auto session = cli_session(s);
  if (!session) return std::string(no_messages_text);
  auto transcript = find_transcript(*session);
  if (!transcript) return std::string(no_transcript_text);

  const std::string project = transcript->parent_path().filename().string();
  // cwd is tried before origin_cwd, and the first whose name matches decides: if that folder is
  // gone, the other is not tried.
  for (const auto* candidate : {&s.cwd, &s.origin_cwd}) {
    if (!*candidate || !project_folder_matches(project_folder_name(**candidate), project)) continue;
    if (!is_folder(**candidate)) return std::string("its folder is not on this computer any more");
    return Original{"claude", *session, *transcript, fs::path(**candidate), found->path};
  }
  return std::string("its folder does not match its transcript");
}

Result<StampFile> find_stamp_transcript(std::string_view chat_id, const std::optional<StampFile>& remembered) {
  auto found = find_session(chat_id);
  if (!found) return fail(found.error());
  auto session = cli_session(found->session);
  if (!session) return fail(no_messages_text);
  // The session is compared too, since the chat's record may by now name another one, whose
  // transcript is a different file.
  if (remembered && remembered->session == *session && is_file(remembered->file)) return *remembered;
  auto transcript = find_transcript(*session);
  if (!transcript) return fail(no_transcript_text);
  return StampFile{*session, *transcript};
}

}  // namespace corvella::shelf
