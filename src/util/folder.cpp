#include "util/folder.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace corvella::tools {

namespace fs = std::filesystem;

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

long open_how(int dir, const char* path, int flags, std::uint64_t resolve) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = resolve;
  return ::syscall(SYS_openat2, dir, path, &how, sizeof how);
}

// Opens what `names` (plain names, no "." or "..") name below the folder `dir` without ever leaving it:
// a link on the way that points out, swapped in after the path was checked, fails with EXDEV instead of
// being followed.
int open_beneath(int dir, const std::vector<std::string>& names, int flags) {
  std::string rel;
  for (const auto& name : names) rel += (rel.empty() ? "" : "/") + name;
  if (rel.empty()) rel = ".";
  long fd = open_how(dir, rel.c_str(), flags, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // Older kernels: one name at a time, following no link at all. The checked path is a real path,
  // so a link found on it now was put there since.
  if (names.empty()) return ::openat(dir, ".", flags);
  Descriptor at(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; at.get() >= 0 && i + 1 < names.size(); ++i)
    at = Descriptor(::openat(at.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return at.get() < 0 ? -1 : ::openat(at.get(), names.back().c_str(), flags | O_NOFOLLOW);
}

// A folder to work in by name: opened for reading where allowed, so that its renames can be flushed;
// a folder that may only be passed through is held by O_PATH, which serves the *at calls all the same.
int open_folder_beneath(int dir, const std::vector<std::string>& names) {
  int fd = open_beneath(dir, names, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = open_beneath(dir, names, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

// Where an open descriptor is now, as the kernel names it.
std::optional<fs::path> where_is(int fd) {
  std::error_code ec;
  fs::path at = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || !at.is_absolute()) return std::nullopt;
  return at;
}

// The rest of an open regular file, refused once it holds more than `limit` bytes; with `cut`, its first
// `limit` bytes instead.
std::expected<std::string, ReadFailure> read_to_end(int fd, const struct stat& opened, std::uintmax_t limit,
                                                    bool* cut) {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min<std::uintmax_t>(opened.st_size, limit)));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ReadFailure{ReadFailure::Why::read, os_error(errno).text, errno});
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > limit) {
      if (!cut) return std::unexpected(ReadFailure{ReadFailure::Why::too_big, std::string()});
      bytes.append(buffer, static_cast<std::size_t>(limit - bytes.size()));
      *cut = true;
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// The one reader: `open` opens the entry with the flags it is given (by path, beneath a folder, or by
// name in a folder). The entry is looked at through an O_PATH open first, which neither waits on a
// FIFO nor acts on a device; only a regular file within the limit is then opened for reading, and it
// must be the same file that was looked at.
std::expected<std::string, ReadFailure> read_opened(const std::function<int(int flags)>& open,
                                                    std::uintmax_t limit, bool* cut) {
  if (cut) *cut = false;
  using Why = ReadFailure::Why;
  auto failed = [](Why why, int code = 0) {
    if (code == EXDEV) return std::unexpected(ReadFailure{Why::look, std::string(outside_folder_text), code});
    return std::unexpected(ReadFailure{why, code ? os_error(code).text : std::string(), code});
  };
  Descriptor where(open(O_PATH | O_CLOEXEC));
  if (where.get() < 0) return failed(Why::look, errno);
  struct stat st {};
  if (::fstat(where.get(), &st) != 0) return failed(Why::look, errno);
  if (S_ISDIR(st.st_mode)) return failed(Why::folder, EISDIR);
  if (!S_ISREG(st.st_mode)) return failed(Why::not_plain);
  if (static_cast<std::uintmax_t>(st.st_size) > limit && !cut) return failed(Why::too_big);

  Descriptor file(open(O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return failed(errno == ELOOP ? Why::not_plain : Why::read, errno);
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return failed(Why::read, errno);
  // Something else may have been put at the name between the look and the open.
  if (!S_ISREG(opened.st_mode) || !same_file(st, opened) || is_kernel_view(file.get()))
    return failed(Why::not_plain);
  return read_to_end(file.get(), opened, limit, cut);
}

}  // namespace

bool is_kernel_view(int fd) {
  struct statfs sfs {};
  if (::fstatfs(fd, &sfs) != 0) return false;
  switch (static_cast<unsigned long>(sfs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case EFIVARFS_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
      return true;
    default:
      return false;
  }
}

std::expected<std::string, ReadFailure> read_plain_file(const fs::path& path, std::uintmax_t limit,
                                                        bool follow_link, bool* cut) {
  return read_opened([&](int flags) { return ::open(path.c_str(), flags | (follow_link ? 0 : O_NOFOLLOW)); },
                     limit, cut);
}

std::string folder_error_text(int code) {
  return code == EXDEV ? std::string(outside_folder_text) : os_error(code).text;
}

std::vector<std::string> label_names(std::string_view label) {
  std::vector<std::string> names;
  for (std::size_t start = 0; start <= label.size();) {
    std::size_t end = std::min(label.find('/', start), label.size());
    if (end > start) names.emplace_back(label.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

std::optional<std::vector<std::string>> names_below(const fs::path& folder, const fs::path& path) {
  std::vector<std::string> names;
  auto p = path.begin();
  for (const auto& part : folder) {
    if (part.empty()) continue;  // after a trailing separator
    if (p == path.end() || *p != part) return std::nullopt;
    ++p;
  }
  for (; p != path.end(); ++p) {
    const std::string& name = p->native();
    if (name.empty()) continue;
    if (name == "." || name == ".." || name == "/") return std::nullopt;
    names.push_back(name);
  }
  return names;
}

std::expected<std::string, ReadFailure> FolderEntry::read(std::uintmax_t limit, bool* cut) const {
  return read_opened([&](int flags) { return open_beneath(folder_.get(), {name_}, flags); }, limit, cut);
}

bool FolderEntry::exists() const {
  struct stat st {};
  return ::fstatat(folder_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

WriteResult FolderEntry::write(std::string_view bytes, WriteRoad road) const {
  return write_user_file_at(folder_.get(), name_, bytes, road);
}

Result<> FolderEntry::trash(const TrashMover& mover) const { return mover(folder_.get(), name_, path_); }

std::expected<FolderHandle, int> FolderHandle::open(const fs::path& folder) {
  if (!folder.is_absolute()) return std::unexpected(EINVAL);
  FolderHandle handle;
  long fd = open_how(AT_FDCWD, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, RESOLVE_NO_SYMLINKS);
  if (fd < 0 && errno == ENOSYS) fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  handle.fd_ = Descriptor(static_cast<int>(fd));
  handle.path_ = folder;
  return handle;
}

std::expected<std::string, ReadFailure> FolderHandle::read(const std::vector<std::string>& names,
                                                           std::uintmax_t limit, bool* cut) const {
  return read_opened([&](int flags) { return open_beneath(fd_.get(), names, flags); }, limit, cut);
}

std::expected<FolderEntry, int> FolderHandle::entry(const std::vector<std::string>& names,
                                                    bool make_folders) const {
  return entry_in(names, make_folders, true);
}

std::expected<FolderEntry, int> FolderHandle::entry_in(const std::vector<std::string>& names,
                                                       bool make_folders, bool follow_last) const {
  if (names.empty()) return std::unexpected(EISDIR);  // the folder itself is nobody's file to change
  const std::vector<std::string> parents(names.begin(), names.end() - 1);
  Descriptor folder(open_folder_beneath(fd_.get(), parents));
  if (folder.get() < 0 && errno == ENOENT && make_folders) {
    // One folder at a time, each made and then opened beneath the one before.
    folder = Descriptor(open_folder_beneath(fd_.get(), {}));
    for (std::size_t i = 0; folder.get() >= 0 && i < parents.size(); ++i) {
      if (::mkdirat(folder.get(), parents[i].c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(errno);
      folder = Descriptor(open_folder_beneath(folder.get(), {parents[i]}));
    }
  }
  if (folder.get() < 0) return std::unexpected(errno);

  FolderEntry entry;
  entry.folder_ = std::move(folder);
  entry.name_ = names.back();
  entry.path_ = path_;
  for (const auto& name : names) entry.path_ /= name;

  struct stat st {};
  if (!follow_last || ::fstatat(entry.folder_.get(), entry.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISLNK(st.st_mode))
    return entry;
  // A link in the last place: its file, when it still lies beneath the folder, is the one to work on.
  Descriptor target(open_beneath(fd_.get(), names, O_PATH | O_CLOEXEC));
  if (target.get() < 0) {
    if (errno == ENOENT) return entry;  // a link whose target is gone: nothing to follow
    return std::unexpected(errno);
  }
  auto real = where_is(target.get());
  auto root = where_is(fd_.get());
  if (!real || !root) return std::unexpected(EXDEV);
  fs::path below = real->lexically_relative(*root);
  if (below.empty() || *below.begin() == "..") return std::unexpected(EXDEV);
  if (*below.begin() == ".") return std::unexpected(EISDIR);  // a link to the folder itself
  std::vector<std::string> real_names;
  for (const auto& part : below) real_names.push_back(part.native());
  auto followed = entry_in(real_names, false, false);
  if (!followed) return followed;
  struct stat there {};
  struct stat held {};
  if (::fstatat(followed->folder(), followed->name().c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstat(target.get(), &held) != 0 || !same_file(there, held))
    return std::unexpected(EAGAIN);  // moved while it was followed
  return followed;
}

Result<Current> read_current(const std::expected<FolderEntry, int>& entry, std::uintmax_t limit,
                             const std::string& label) {
  if (!entry) {
    if (entry.error() == ENOENT) return Current{};  // its folder is gone too
    return fail(label + " could not be read: " + folder_error_text(entry.error()));
  }
  auto bytes = entry->read(limit);
  if (bytes) return Current{std::move(*bytes)};
  const ReadFailure& failure = bytes.error();
  switch (failure.why) {
    case ReadFailure::Why::too_big:
      return Current{std::string(), true};
    case ReadFailure::Why::not_plain:
      return fail(label + " could not be read: it is not a plain file");
    case ReadFailure::Why::look:
      if (failure.code == ENOENT && !entry->exists()) return Current{};
      break;
    case ReadFailure::Why::folder:
    case ReadFailure::Why::read:
      break;
  }
  return fail(label + " could not be read: " + failure.text);
}

std::string read_failure_text(const ReadFailure& failure, std::string_view label, std::uintmax_t limit) {
  switch (failure.why) {
    case ReadFailure::Why::folder:
      return std::string(label) + " is a folder";
    case ReadFailure::Why::not_plain:
      return std::string(label) + " is not a plain file";
    case ReadFailure::Why::too_big:
      return std::string(label) + " is over " + std::to_string(std::max<std::uintmax_t>(limit / 1'000'000, 1)) +
             " MB";
    case ReadFailure::Why::look:
    case ReadFailure::Why::read:
      break;
  }
  return std::string(label) + " could not be read: " + failure.text;
}

Result<std::optional<std::string>> read_file_if_there(const std::filesystem::path& path, std::uintmax_t limit,
                                                      std::string_view label) {
  auto bytes = read_plain_file(path, limit);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error().why == ReadFailure::Why::look && bytes.error().code == ENOENT)
    return std::optional<std::string>();
  return fail(read_failure_text(bytes.error(), label, limit));
}

}  // namespace corvella::tools
