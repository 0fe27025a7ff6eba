#pragma once
// Whole-file writes that never leave a half-written file behind. Every file the program writes goes
// through write_file_atomic (its own files) or write_user_file_atomic (files that belong to the user).
// The bytes go to a temporary file next to the target, are flushed to disk, and then replace the target
// in one rename, so after a crash the target holds either the old or the new content.
//
// Both writes block the calling thread. Callers must never run two writes of the same target at once,
// because they share one temporary name: the data store writes under its one lock, user files are
// written under lock_file_path.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvella::tools {

// An open file descriptor, closed with its owner; -1 for none.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

enum class ErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  NotADirectory,
  IsADirectory,
  StorageFull,
  ReadOnlyFilesystem,
  Busy,
  Interrupted,
  InvalidInput,
  Other,
};

ErrorKind error_kind_from_errno(int code);

// `code` is the errno, or 0 for a refusal of our own; `text` is one sentence fit for the user.
struct WriteError {
  ErrorKind kind;
  int code;
  std::string text;
};

// The error for an errno: its system message followed by " (os error N)".
WriteError os_error(int code);

using WriteResult = std::expected<void, WriteError>;

// Flushes each descriptor (fdatasync with `data_only`, fsync otherwise) from several threads at once:
// the file system then commits the waiting ones together, where one flush after another waits for a
// commit each. 0 or the errno of each, in the same order.
std::vector<int> flush_together(const std::vector<int>& fds, bool data_only);

// Writes the program's own file: missing folders are made, an existing file's mode, owner and extended
// attributes are kept as far as the system allows.
WriteResult write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Writes a file of the user's. A symlink is written through, so the link survives. A file with no write
// permission at all is refused, and so is one whose mode, owner or access list could not be carried
// over. A new file never overwrites one that appeared at the same name meanwhile.
WriteResult write_user_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// What the caller of a user-file write saw at the name: anything (the write looks for itself), or no
// file, so that one that appears before the write is left alone.
enum class WriteRoad { any, new_file };

// The same write by name inside the folder held open as `dir` (which must be opened for reading, not
// O_PATH): the temp file, the flush and the rename all happen relative to it. `name` is one plain name;
// a link found there is refused, since only the caller knows where it may lead.
WriteResult write_user_file_at(int dir, const std::string& name, std::string_view bytes,
                               WriteRoad road = WriteRoad::any);

// Where the bytes for `target` wait before they replace it: a hidden name in the target's own folder.
// Long names are shortened with a hash, so the temporary name stays within the system's name limit.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// SipHash with a chosen number of compression and finalization rounds (temp names use 1 and 3).
std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int compression_rounds,
                      int finalization_rounds);

// The system calls that tests need to fail on purpose, on names inside the open folder `dir`. Each
// returns 0, or -1 with errno set.
struct SafeWriteSeams {
  std::function<int(int dir, const char* from, const char* to)> rename;           // replaces `to`
  std::function<int(int dir, const char* from, const char* to)> move_no_replace;  // EEXIST if `to` exists
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The real calls, so a test's seam can do its mischief and then carry on as normal.
SafeWriteSeams default_safe_write_seams();

// For tests only: replaces the seams for the whole process; members left empty use the real call,
// so set_safe_write_seams_for_test({}) restores everything. Never call this while a write is running.
void set_safe_write_seams_for_test(SafeWriteSeams seams);

// Holds the file lock of one path until it is destroyed. Release it on the thread that took it.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  struct Entry;

 private:
  friend FileLock lock_file_path(const std::filesystem::path& path);
  FileLock(std::string key, std::shared_ptr<Entry> entry);
  void release() noexcept;

  std::string key_;
  std::shared_ptr<Entry> entry_;
};

// Waits until no other thread holds the lock of `path`, then takes it. Spellings of one path that differ
// only in letter case, doubled or trailing separators or backslashes share one lock.
FileLock lock_file_path(const std::filesystem::path& path);

// Releases early; the same as letting the guard go out of scope.
void unlock_file_path(const std::filesystem::path& path, FileLock&& lock);

// How many paths are locked or waited for right now.
std::size_t file_locks_size_for_test();

}  // namespace corvella::tools
