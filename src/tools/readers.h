#pragma once
// The readers of a checked file of a chat's folder: the agents' one reader of text files, and pictures.
// Both open the file beneath the folder (tools/folder.h), never by its full path. And the reader of the
// small files the program reads by their full path that someone else may have put in place (settings of
// other programs, files in the data folder).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tools/confinement.h"
#include "tools/folder.h"
#include "util/result.h"

namespace corvella::tools {

// "image/gif", "image/png", "image/jpeg", "image/webp" or "image/avif" from the first bytes; nothing
// for anything else, whatever a file name claims.
std::optional<std::string> picture_mime_from_bytes(std::string_view bytes);

// The one reader of text files for agents: at most 1,000,000 bytes of UTF-8 without zero bytes.
Result<std::string> read_text_file_checked(const ResolvedPath& file);
// The same, where a missing file (or a link whose target is gone) is no failure but nothing: in one
// look, so that what decides between a new file and an old one is what is read.
Result<std::optional<std::string>> read_text_file_if_there(const ResolvedPath& file);

struct FolderPicture {
  std::string label;
  std::string mime;
  std::string bytes;
};

// A picture file named inside the chat's folder: confined like every agent path, at most 8,000,000
// bytes, and a picture by its bytes.
Result<FolderPicture> resolve_folder_file(const std::filesystem::path& folder, std::string_view path);

// Why a file could not be read, as a sentence about it: "<label> is a folder", "<label> is not a plain
// file", "<label> is over N MB" (N from `limit`) or "<label> could not be read: <the system's reason>".
std::string read_failure_text(const ReadFailure& failure, std::string_view label, std::uintmax_t limit);

// A file by its full path, through read_plain_file: never waits on a FIFO, never reads past `limit`.
// Nothing when nothing stands at the path (or a link there leads nowhere); a file that is there but does
// not read is read_failure_text's sentence.
Result<std::optional<std::string>> read_file_if_there(const std::filesystem::path& path, std::uintmax_t limit,
                                                      std::string_view label);

}  // namespace corvella::tools
