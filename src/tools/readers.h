#pragma once
// The readers of a checked file of a chat's folder: the agents' one reader of text files, and pictures.
// Both open the file beneath the folder (util/folder.h), never by its full path. The reader of the small
// files the program reads by their full path (read_file_if_there) is in util/folder.h.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tools/confinement.h"
#include "util/folder.h"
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


}  // namespace corvella::tools
