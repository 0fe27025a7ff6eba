/*
 * Reads files for the tool layer and turns what goes wrong into sentences. A file of a chat's
 * folder comes as a ResolvedPath and goes through read_resolved, which opens the folder and then
 * the names below it; after that checked_text judges text, and the first bytes judge a picture.
 * read_file_if_there takes a full path instead and does not look at the content. The two readers
 * for files that may be missing give an empty optional for ENOENT, so a missing file stays apart
 * from a failed read.
 */
#include "tools/readers.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "util/text.h"

namespace corvella::tools {

namespace fs = std::filesystem;

namespace {

// The sentences "is over 1 MB" and "is over 8 MB" below are fixed text, so they must change
// together with these two limits.
constexpr std::uintmax_t text_limit = 1'000'000;
constexpr std::uintmax_t picture_limit = 8'000'000;

// Replaces the label in a sentence that names a file.
std::string about(std::string_view label, std::string_view rest) {
  return std::string(label) + std::string(rest);
}

// A checked file is reached through its folder rather than by its full path: the label holds the
// names below the folder, so the folder is the path without that many names at its end. Nothing for a
// path that is not absolute or has no folder above its label.
struct Below {
  fs::path folder;
  std::vector<std::string> names;
};

// With the path /home/a/chat/src/x.cpp and the label src/x.cpp, two names lie below the folder:
// the folder becomes /home/a/chat and the names are "src" and "x.cpp".
std::optional<Below> below_folder(const ResolvedPath& file) {
  std::vector<fs::path> parts(file.path.begin(), file.path.end());
  while (!parts.empty() && parts.back().empty()) parts.pop_back();  // a trailing separator
  const std::size_t below = label_names(file.label).size();
  // The root "/" counts as a part of its own. The number of names must stay below the number of
  // parts, or nothing would be left for the folder and the subtraction in the loops would wrap.
  if (!file.path.is_absolute() || below >= parts.size()) return std::nullopt;
  Below out;
  for (std::size_t i = 0; i + below < parts.size(); ++i) out.folder /= parts[i];
  for (std::size_t i = parts.size() - below; i < parts.size(); ++i) out.names.push_back(parts[i].native());
  return out;
}

std::expected<std::string, ReadFailure> read_resolved(const ResolvedPath& file, std::uintmax_t limit) {
  auto below = below_folder(file);
  // A path that cannot be split this way is read by its full path.
  if (!below) return read_plain_file(file.path, limit);
  auto handle = FolderHandle::open(below->folder);
  if (!handle)
    return std::unexpected(
        ReadFailure{ReadFailure::Why::look, folder_error_text(handle.error()), handle.error()});
  // The failure above carries the folder's own error code, so a folder that fails with ENOENT
  // counts as a missing file in read_text_file_if_there.
  return handle->read(below->names, limit);
}

}  // namespace

std::optional<std::string> picture_mime_from_bytes(std::string_view b) {
  // char may be signed, and then 0x89 or 0xFF would be negative and never equal the constants
  // below; the cast prevents that.
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 3) {
    if (b.size() >= 4 && b.starts_with("GIF8")) return "image/gif";
    if (b.size() >= 4 && at(0) == 0x89 && b.substr(1, 3) == "PNG") return "image/png";
    if (at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return "image/jpeg";
  }
  // The checks below reach up to index 11, so they need 12 bytes. In a RIFF file bytes 4 to 7 hold
  // a length, which is why the WEBP mark is looked for at 8.
  if (b.size() >= 12) {
    if (b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
    if (b.substr(4, 7) == "ftypavi" && (b[11] == 's' || b[11] == 'f')) return "image/avif";
  }
  return std::nullopt;
}

namespace {

// What the agents are told of a text file as read: its text, or why it is not one.
Result<std::string> checked_text(std::expected<std::string, ReadFailure> read, const std::string& label) {
  if (!read) {
    switch (read.error().why) {
      case ReadFailure::Why::look:
        return fail(read.error().text);
      case ReadFailure::Why::folder:
      case ReadFailure::Why::not_plain:
        return fail(about(label.empty() ? "That" : label, " is a folder"));
      case ReadFailure::Why::too_big:
        return fail(about(label, " is over 1 MB"));
      case ReadFailure::Why::read:
        return fail(read.error().text);
    }
  }
  // A zero byte is valid UTF-8, so it needs a test of its own.
  if (!is_valid_utf8(*read) || read->find('\0') != std::string::npos)
    return fail(about(label, " is not a plain text file"));
  return std::move(*read);
}

}  // namespace

Result<std::string> read_text_file_checked(const ResolvedPath& file) {
  return checked_text(read_resolved(file, text_limit), file.label);
}

Result<std::optional<std::string>> read_text_file_if_there(const ResolvedPath& file) {
  auto read = read_resolved(file, text_limit);
  // Only ENOENT means that the file is missing. A refused permission, for one, stays a failure, so
  // a caller does not take a file it cannot read for a new one.
  if (!read && read.error().why == ReadFailure::Why::look && read.error().code == ENOENT)
    return std::optional<std::string>();
  auto text = checked_text(std::move(read), file.label);
  if (!text) return fail(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::string read_failure_text(const ReadFailure& failure, std::string_view label, std::uintmax_t limit) {
  switch (failure.why) {
    case ReadFailure::Why::folder:
      return about(label, " is a folder");
    case ReadFailure::Why::not_plain:
      return about(label, " is not a plain file");
    case ReadFailure::Why::too_big:
      // Whole megabytes, rounded down and at least 1: a limit of 8,000,000 gives "8 MB".
      return about(label,
                   " is over " + std::to_string(std::max<std::uintmax_t>(limit / 1'000'000, 1)) + " MB");
    case ReadFailure::Why::look:
    case ReadFailure::Why::read:
      break;
  }
  return about(label, " could not be read: " + failure.text);
}

Result<std::optional<std::string>> read_file_if_there(const fs::path& path, std::uintmax_t limit,
                                                      std::string_view label) {
  auto bytes = read_plain_file(path, limit);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error().why == ReadFailure::Why::look && bytes.error().code == ENOENT)
    return std::optional<std::string>();
  return fail(read_failure_text(bytes.error(), label, limit));
}

Result<FolderPicture> resolve_folder_file(const fs::path& folder, std::string_view path) {
  auto resolved = resolve_in_folder(folder, path, false);
  if (!resolved) return fail(std::move(resolved.error()));
  // A reference into `resolved`, so `resolved` must stay whole until the label is copied into the
  // result.
  const std::string& label = resolved->label;
  auto bytes = read_resolved(*resolved, picture_limit);
  if (!bytes) {
    switch (bytes.error().why) {
      case ReadFailure::Why::look:
        return fail(bytes.error().text);
      case ReadFailure::Why::too_big:
        return fail(about(label, " is over 8 MB"));
      case ReadFailure::Why::folder:
      case ReadFailure::Why::not_plain:
      case ReadFailure::Why::read:
        return fail(about(label, " could not be read"));
    }
  }
  auto mime = picture_mime_from_bytes(*bytes);
  if (!mime) return fail(about(label, " is not a picture"));
  return FolderPicture{label, std::move(*mime), std::move(*bytes)};
}

}  // namespace corvella::tools
