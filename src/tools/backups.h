#pragma once
// Copies of another app's chat files, made once before our first message lands in that app's chat, so
// the data folder keeps the chat as it was. Layout under the data folder:
//   originals/<kind>-<id>/backed-up.txt          one "kind:id" line per completed backup
//   originals/<kind>-<id>/<YYYY-MM-DD>/<kind>-<file name>[.2, .3, ...]
// Both calls block (file copies and disk flushes): run them on the pool for blocking work.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvella::tools {

// The pane's link to a chat that another app keeps: the app's kind word ("claude", "codex"), the chat's
// id in that app, its own file and, optionally, a second file that is backed up when it exists.
struct ChatFiles {
  std::string kind;
  std::string id;
  std::filesystem::path file;
  std::optional<std::filesystem::path> extra;
};

// Copies the chat's files once into <data folder>/originals/<kind>-<id>/<local date>/ and logs it in
// backed-up.txt; a chat whose log already holds its line is left alone. Backups of one chat are
// serialized by the file lock of its backup folder. The kind word and id come from the other app's
// data, so one that could not name a folder inside "originals" is refused. A failed backup leaves no
// log line, so the next message tries again.
Result<> back_up_chat_files(const std::filesystem::path& data_folder, const ChatFiles& chat);

// Copies `source` into `dated_folder` as "<kind>-<file name>", or the first free of that name + ".2",
// ".3", ...; the bytes go through a ".part" file that is flushed and then renamed into place.
Result<> copy_into_backup(std::string_view kind, const std::filesystem::path& dated_folder,
                          const std::filesystem::path& source);

}  // namespace corvella::tools
