#pragma once
// How the program looks at files in a chat's folder on someone's behalf: which names stay closed, how a
// path that a page or an agent names is kept inside the folder, and the readers that never hang on a
// FIFO or a device and never read past their size limit. The folder walk, the attachments and the
// agents' reading tools all go through these, so that one set of rules holds for all of them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/folder.h"
#include "util/result.h"
#include "util/text.h"

namespace corvella::tools {

// ---- Text

using corvella::lossy_utf8;  // names from the disk are shown through it
// Full Unicode lower-casing (a letter may become several); the input must be valid UTF-8.
std::string lower_text(std::string_view text);
// Without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);
bool is_white_space(char32_t c);
// The first `n` characters (code points) of valid UTF-8.
std::string first_chars_text(std::string_view text, std::size_t n);
// The text before its first white-space character, and the text after that character (empty when the
// text has none).
std::pair<std::string_view, std::string_view> split_at_white_space(std::string_view text);

// ---- Names and paths

// True for names that usually hold passwords or keys: .env files (but not .env.example and the like),
// key and key-store files, and the well-known credential files. Letter case is ignored.
bool is_secret_file(std::string_view name);

// The plain names of the path, as text, in order; the root, "." and ".." are left out.
std::vector<std::string> path_parts(const std::filesystem::path& path);

// "image/gif", "image/png", "image/jpeg", "image/webp" or "image/avif" from the first bytes; nothing
// for anything else, whatever a file name claims.
std::optional<std::string> picture_mime_from_bytes(std::string_view bytes);

struct ResolvedPath {
  std::filesystem::path path;  // real path: links followed, missing names appended as written
  std::string label;           // relative to the folder, "/" between names; empty for the folder itself
};

// Turns a path named relative to `folder` (which must be canonical) into a file of that folder, or
// says why not: it leaves the folder (by "..", an absolute path or a link pointing out), it is inside
// .git, or a name on the way is secret. `may_be_missing` allows a file that does not exist yet.
Result<ResolvedPath> resolve_in_folder(const std::filesystem::path& folder, std::string_view path,
                                       bool may_be_missing);

// ---- Readers

// The one reader of text files for agents: at most 1,000,000 bytes of UTF-8 without zero bytes.
Result<std::string> read_text_file_checked(const ResolvedPath& file);

// Appends the lines of one file that contain `needle` (already lower-case) to `hits` as
// "label:number: line". A file that is not plain text adds nothing. False once `hits` holds 100 lines,
// with the closing note after them: the search must stop.
bool search_file_lines(std::string_view needle, std::vector<std::string>& hits,
                       const std::filesystem::path& full, std::string_view label);

struct FolderPicture {
  std::string label;
  std::string mime;
  std::string bytes;
};

// A picture file named inside the chat's folder: confined like every agent path, at most 8,000,000
// bytes, and a picture by its bytes.
Result<FolderPicture> resolve_folder_file(const std::filesystem::path& folder, std::string_view path);

}  // namespace corvella::tools
