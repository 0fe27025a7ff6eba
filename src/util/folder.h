#pragma once
// A chat's folder held open by descriptor, and the one way every agent file operation reaches a file
// in it: reads, the stale check before a change, the write, the move to the trash and Undo's write-back.
// A path is checked once by resolve_in_folder; after that nothing goes by that path again. The file's
// parent folder is opened beneath the chat's folder (no link on the way may lead out), and the read,
// the temp file, the rename and the trash move all work by name relative to that descriptor, so another
// program that swaps a folder for a link after the check cannot send the change elsewhere.
//
// The readers here are also the program's one reader of plain files by path: they never hang on a FIFO
// or a device and never read past their size limit.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/safe.h"

namespace corvella::tools {

// True for a file of a file system that is the kernel's own view (/proc, /sys and the like): its sizes
// mean nothing, and it may produce data without end or block.
bool is_kernel_view(int fd);

inline constexpr std::string_view outside_folder_text = "That is outside the folder the user picked";

struct ReadFailure {
  enum class Why {
    look,       // the file's information could not be read: `text` is the system's (or the outside text)
    folder,     // `text` is the system's sentence for reading a folder
    not_plain,  // a FIFO, socket, device or a file of the kernel's own views (/proc, /sys, ...)
    too_big,    // over the limit, by its size on disk or by what could be read
    read,       // opening or reading failed: `text` is the system's
  };
  Why why;
  std::string text;
  int code = 0;  // the errno behind it, when there was one
};

// The whole content of a regular file of at most `limit` bytes. Nothing that is not a plain file is
// ever opened for reading, so a FIFO cannot block the caller and a device cannot stream for ever; a
// file that grows past the limit while it is read is refused rather than cut. With `follow_link` false,
// a link in the last place is refused as not plain. With `cut` given, a longer file is not refused: its
// first `limit` bytes are the content, and `cut` tells whether anything was left out.
std::expected<std::string, ReadFailure> read_plain_file(const std::filesystem::path& path,
                                                        std::uintmax_t limit, bool follow_link = true,
                                                        bool* cut = nullptr);

// Moves an entry to the trash: `folder` is its parent folder held open, `name` its name there and `path`
// where the user knows it, for the trash's record and for texts.
using TrashMover =
    std::function<Result<>(int folder, const std::string& name, const std::filesystem::path& path)>;

// The sentence for an errno of the folder operations: leaving the folder has its own.
std::string folder_error_text(int code);

// The names of a label ("src/main.rs"): its non-empty parts between "/".
std::vector<std::string> label_names(std::string_view label);

// The names of `path` below `folder`, as stored on disk; nothing when it does not lie below it.
std::optional<std::vector<std::string>> names_below(const std::filesystem::path& folder,
                                                    const std::filesystem::path& path);

// One file of a chat's folder: its parent folder held open, and its name there.
class FolderEntry {
 public:
  const std::filesystem::path& path() const { return path_; }
  int folder() const { return folder_.get(); }
  const std::string& name() const { return name_; }

  std::expected<std::string, ReadFailure> read(std::uintmax_t limit, bool* cut = nullptr) const;
  // Whether anything, even a link whose target is gone, stands at the name.
  bool exists() const;
  WriteResult write(std::string_view bytes, WriteRoad road = WriteRoad::any) const;
  Result<> trash(const TrashMover& mover) const;

 private:
  friend class FolderHandle;
  Descriptor folder_;
  std::string name_;
  std::filesystem::path path_;
};

class FolderHandle {
 public:
  // Opens `folder`, which must be a real path: a link anywhere on it is refused (ELOOP), so the handle
  // is the folder the user picked and not whatever was put at its name. The error is an errno.
  static std::expected<FolderHandle, int> open(const std::filesystem::path& folder);

  const std::filesystem::path& path() const { return path_; }
  int get() const { return fd_.get(); }

  // The file that `names` (plain names, no "." or "..") name below the folder. Its parent is opened
  // beneath the folder: a link on the way that leads out fails with EXDEV, a missing folder with ENOENT
  // unless `make_folders` makes it. A link in the last place is followed to its file when that still
  // lies beneath the folder (EXDEV otherwise); one whose target is gone stays the entry itself.
  std::expected<FolderEntry, int> entry(const std::vector<std::string>& names, bool make_folders) const;

  // read_plain_file for the file that `names` name below the folder, opened beneath it.
  std::expected<std::string, ReadFailure> read(const std::vector<std::string>& names, std::uintmax_t limit,
                                               bool* cut = nullptr) const;

 private:
  std::expected<FolderEntry, int> entry_in(const std::vector<std::string>& names, bool make_folders,
                                           bool follow_last) const;
  Descriptor fd_;
  std::filesystem::path path_;
};

// A file's content as a check before a change finds it: nothing when no file stands there (or its
// folder is gone), and `longer` with no bytes when it holds more than `limit`, since it then cannot
// equal anything remembered. Anything else that cannot be read is "{label} could not be read: {why}".
struct Current {
  std::optional<std::string> bytes;
  bool longer = false;
};
Result<Current> read_current(const std::expected<FolderEntry, int>& entry, std::uintmax_t limit,
                             const std::string& label);

// The reader of the small files the program reads by their full path that someone else may have put in
// place (settings of other programs, files in the data folder).
// Why a file could not be read, as a sentence about it: "<label> is a folder", "<label> is not a plain
// file", "<label> is over N MB" (N from `limit`) or "<label> could not be read: <the system's reason>".
std::string read_failure_text(const ReadFailure& failure, std::string_view label, std::uintmax_t limit);

// A file by its full path, through read_plain_file: never waits on a FIFO, never reads past `limit`.
// Nothing when nothing stands at the path (or a link there leads nowhere); a file that is there but does
// not read is read_failure_text's sentence.
Result<std::optional<std::string>> read_file_if_there(const std::filesystem::path& path, std::uintmax_t limit,
                                                      std::string_view label);

}  // namespace corvella::tools
