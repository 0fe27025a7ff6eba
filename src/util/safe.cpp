#include "util/safe.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/spliced.h"
#include "util/text.h"

namespace corvella::tools {

namespace {

constexpr std::string_view kTempSuffix = ".corvella-new";
// Leaves room for the dot and the suffix well within the 255-byte name limit of common filesystems.
constexpr std::size_t kMaxWholeStem = 60;
constexpr std::size_t kShortenedChars = 40;
constexpr int kMoveAttempts = 11;
constexpr auto kRetryPause = std::chrono::milliseconds(30);
constexpr const char* kAccessAcl = "system.posix_acl_access";

std::unexpected<WriteError> fail_errno(int code = errno) { return std::unexpected(os_error(code)); }

// ---- Text: temp names and lock keys must not depend on how a name happens to be encoded or cased.

std::u32string decode_lossy(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) out += next_char(s, i);
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

std::u32string to_lower(std::u32string text) {
  // glibc ships C.UTF-8 since 2.35. Without it only ASCII folds, which at worst gives a long name a
  // different temp name or lets two differently cased spellings of a non-ASCII path lock separately.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  for (char32_t& c : text) {
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    } else if (utf8) {
      c = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8));
    }
  }
  return text;
}

// ---- Seams

struct InstalledSeams {
  std::mutex mutex;
  SafeWriteSeams seams = default_safe_write_seams();
};

InstalledSeams& installed_seams() {
  static InstalledSeams installed;
  return installed;
}

SafeWriteSeams current_seams() {
  std::lock_guard guard(installed_seams().mutex);
  return installed_seams().seams;
}

int move_without_replacing(int dir, const char* from, const char* to) {
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return -1;
  // The filesystem cannot rename without replacing; a hard link refuses an existing name just the same.
  if (::linkat(dir, from, dir, to, 0) != 0) return -1;
  ::unlinkat(dir, from, 0);
  return 0;
}

// ---- The write itself

// EACCES is not retried: on Linux it is a permission refusal, and waiting does not change permissions.
bool worth_retrying(int code) { return code == EBUSY || code == ETXTBSY; }

WriteResult move_with_retries(const std::function<int(int, const char*, const char*)>& move,
                              const std::function<void(std::chrono::milliseconds)>& sleep, int dir,
                              const std::string& from, const std::string& to) {
  for (int attempt = 1;; ++attempt) {
    if (move(dir, from.c_str(), to.c_str()) == 0) return {};
    const int code = errno;
    WriteError error = os_error(code);
    if (!worth_retrying(code)) return std::unexpected(std::move(error));
    if (attempt == kMoveAttempts) {
      if (error.kind != ErrorKind::AlreadyExists) {
        error.text = "another program may have the file open (" + error.text + ")";
      }
      return std::unexpected(std::move(error));
    }
    sleep(kRetryPause);
  }
}

// Owns a freshly made temp file in the folder `dir`: closes it and, unless it was moved into place,
// removes it.
struct TempFile {
  int dir;
  std::string name;
  int fd = -1;
  bool moved = false;

  TempFile(int d, std::string n, int f) : dir(d), name(std::move(n)), fd(f) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!moved) ::unlinkat(dir, name.c_str(), 0);
  }

  WriteResult close() {
    const int rc = ::close(std::exchange(fd, -1));
    // Linux frees the descriptor even when close is interrupted.
    if (rc != 0 && errno != EINTR) return fail_errno();
    return {};
  }
};

// `bytes` from offset `at` on, with pwrite; the file offset is left alone.
WriteResult write_all_at(int fd, std::string_view bytes, off_t at) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return {};
}

// From this size on, a new file's bytes are written in parts on several threads: taking fresh pages
// for a file's cache is most of the time of a large write, and the parts take theirs side by side.
constexpr std::size_t kPartedWriteFrom = 8U << 20U;

// `bytes` into a new, empty file; a large text in parts at once, each at its own offset.
WriteResult write_new_file(int fd, std::string_view bytes) {
  if (bytes.size() < kPartedWriteFrom) return write_all_at(fd, bytes, 0);
  std::array<WriteResult, kMostParts> results;
  try {
    in_parts(bytes.size(), kPartedWriteFrom, [&](std::size_t part, std::size_t from, std::size_t to) {
      results.at(part) = write_all_at(fd, bytes.substr(from, to - from), static_cast<off_t>(from));
    });
  } catch (const std::system_error&) {
    // No thread for a part: the whole text is written here.
    return write_all_at(fd, bytes, 0);
  }
  for (auto& r : results)
    if (!r) return r;
  return {};
}

std::vector<std::string> xattr_names(const char* path) {
  ssize_t size = ::listxattr(path, nullptr, 0);
  if (size <= 0) return {};
  std::string list(static_cast<std::size_t>(size), '\0');
  size = ::listxattr(path, list.data(), list.size());
  if (size <= 0) return {};
  list.resize(static_cast<std::size_t>(size));
  std::vector<std::string> names;
  for (std::size_t start = 0; start < list.size();) {
    const std::size_t end = std::min(list.find('\0', start), list.size());
    if (end > start) names.emplace_back(list, start, end - start);
    start = end + 1;
  }
  return names;
}

std::optional<std::string> xattr_value(const char* path, const std::string& name) {
  ssize_t size = ::getxattr(path, name.c_str(), nullptr, 0);
  if (size < 0) return std::nullopt;
  std::string value(static_cast<std::size_t>(size), '\0');
  size = ::getxattr(path, name.c_str(), value.data(), value.size());
  if (size < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(size));
  return value;
}

// Gives the temp the target's owner, mode and extended attributes. False when the owner, the mode or the
// access list did not take; other attributes (security.* needs privileges) are skipped quietly.
bool carry_metadata(const std::string& target, const struct stat& st, int fd) {
  bool kept = true;
  struct stat mine {};
  if (::fstat(fd, &mine) != 0) return false;
  if ((mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
    kept = false;
  }
  // After fchown, which clears the set-user-ID and set-group-ID bits.
  if (::fchmod(fd, st.st_mode & 07777) != 0) kept = false;
  bool target_has_acl = false;
  for (const std::string& name : xattr_names(target.c_str())) {
    const std::optional<std::string> value = xattr_value(target.c_str(), name);
    if (!value) continue;
    const bool is_acl = name == kAccessAcl;
    target_has_acl = target_has_acl || is_acl;
    if (::fsetxattr(fd, name.c_str(), value->data(), value->size(), 0) != 0 && is_acl) kept = false;
  }
  // A default access list on the folder hands the temp one the target never had.
  if (!target_has_acl) ::fremovexattr(fd, kAccessAcl);
  return kept;
}

WriteResult make_parents(const std::filesystem::path& target) {
  const std::filesystem::path parent = target.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail_errno(ec.value());
  return {};
}

struct Plan {
  std::optional<struct stat> existing;  // the target's status when it exists
  std::string xattrs_of;                // where the target's extended attributes are read, when it exists
  mode_t create_mode;
  bool replace;  // false: the move fails rather than overwrite a file that appeared meanwhile
  bool strict;   // a lost owner, mode or access list refuses the write instead of being shrugged off
};

// The temp file, its flush and the rename, all by name inside the open folder `dir`, so that nothing
// done to the folder's path meanwhile can move the write elsewhere.
WriteResult write_through_temp(int dir, const std::string& name, const Plan& plan, std::string_view bytes) {
  const SafeWriteSeams seams = current_seams();
  std::string temp = temp_path_for(name).string();
  // A crashed earlier write may have left one behind; never write into it or through it.
  ::unlinkat(dir, temp.c_str(), 0);
  int fd;
  do {
    fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, plan.create_mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_errno();
  TempFile file(dir, std::move(temp), fd);

  if (plan.existing && !carry_metadata(plan.xattrs_of, *plan.existing, fd) && plan.strict) {
    return std::unexpected(
        WriteError{ErrorKind::PermissionDenied, 0, "the file's own permissions could not be kept"});
  }
  if (auto written = write_new_file(fd, bytes); !written) return written;
  if (::fsync(fd) != 0) return fail_errno();
  if (auto closed = file.close(); !closed) return closed;

  const auto& move = plan.replace ? seams.rename : seams.move_no_replace;
  if (auto moved = move_with_retries(move, seams.sleep, dir, file.name, name); !moved) return moved;
  file.moved = true;
  ::fsync(dir);  // Only makes the rename durable sooner; the content itself is already on disk.
  return {};
}

// The folder a target lies in, opened for the write; the current folder for a bare name.
std::expected<Descriptor, WriteError> open_parent(const std::filesystem::path& target) {
  const std::filesystem::path parent = target.parent_path();
  const char* where = parent.empty() ? "." : parent.c_str();
  Descriptor dir(::open(where, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that may be written but not listed still takes the write; only its flush is skipped.
  if (dir.get() < 0 && errno == EACCES) dir = Descriptor(::open(where, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(os_error(errno));
  return dir;
}

}  // namespace

void Descriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

ErrorKind error_kind_from_errno(int code) {
  // clang-format off
  static constexpr std::pair<int, ErrorKind> kKinds[] = {
      {ENOENT, ErrorKind::NotFound},          {EACCES, ErrorKind::PermissionDenied},
      {EPERM, ErrorKind::PermissionDenied},   {EEXIST, ErrorKind::AlreadyExists},
      {ENOTDIR, ErrorKind::NotADirectory},    {EISDIR, ErrorKind::IsADirectory},
      {ENOSPC, ErrorKind::StorageFull},       {EDQUOT, ErrorKind::StorageFull},
      {EROFS, ErrorKind::ReadOnlyFilesystem}, {EBUSY, ErrorKind::Busy},
      {ETXTBSY, ErrorKind::Busy},             {EINTR, ErrorKind::Interrupted},
      {EINVAL, ErrorKind::InvalidInput},      {ENAMETOOLONG, ErrorKind::InvalidInput}};
  // clang-format on
  for (const auto& [value, kind] : kKinds) {
    if (value == code) return kind;
  }
  return ErrorKind::Other;
}

WriteError os_error(int code) {
  char buffer[256];
  const char* message = ::strerror_r(code, buffer, sizeof buffer);
  return {error_kind_from_errno(code), code,
          std::string(message) + " (os error " + std::to_string(code) + ")"};
}

std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int compression_rounds,
                      int finalization_rounds) {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
  auto rounds = [&](int n) {
    for (int r = 0; r < n; ++r) {
      v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
      v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
      v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
      v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
    }
  };
  auto absorb = [&](std::uint64_t m) {
    v3 ^= m;
    rounds(compression_rounds);
    v0 ^= m;
  };
  auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])); };
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (std::size_t k = 0; k < 8; ++k) m |= byte(i + k) << (8 * k);
    absorb(m);
  }
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size()) << 56;
  for (std::size_t k = 0; whole + k < bytes.size(); ++k) last |= byte(whole + k) << (8 * k);
  absorb(last);
  v2 ^= 0xff;
  rounds(finalization_rounds);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  const std::u32string name = decode_lossy(target.filename().native());
  std::string stem = encode_utf8(name);
  if (stem.size() > kMaxWholeStem) {
    // The hash keeps shortened names of different files apart; it ignores case so that the name stays
    // the same however the caller happened to spell it.
    std::string folded = encode_utf8(to_lower(name));
    folded += '\xff';
    char hex[16];
    const auto end = std::to_chars(hex, hex + sizeof hex, siphash(folded, 0, 0, 1, 3), 16).ptr;
    stem = encode_utf8(std::u32string_view(name).substr(0, kShortenedChars)) + "-" + std::string(hex, end);
  }
  return target.parent_path() / ("." + stem + std::string(kTempSuffix));
}

SafeWriteSeams default_safe_write_seams() {
  return {
      .rename = [](int dir, const char* from, const char* to) { return ::renameat(dir, from, dir, to); },
      .move_no_replace = move_without_replacing,
      .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
  };
}

void set_safe_write_seams_for_test(SafeWriteSeams seams) {
  SafeWriteSeams defaults = default_safe_write_seams();
  if (!seams.rename) seams.rename = std::move(defaults.rename);
  if (!seams.move_no_replace) seams.move_no_replace = std::move(defaults.move_no_replace);
  if (!seams.sleep) seams.sleep = std::move(defaults.sleep);
  std::lock_guard guard(installed_seams().mutex);
  installed_seams().seams = std::move(seams);
}

std::vector<int> flush_together(const std::vector<int>& fds, bool data_only) {
  // Enough waiting at once for the commits to gather them; more threads only cost their start.
  constexpr std::size_t most_lanes = 16;
  std::vector<int> codes(fds.size(), 0);
  auto flush = [&](std::size_t lane, std::size_t lanes) {
    for (std::size_t k = lane; k < fds.size(); k += lanes)
      codes[k] = (data_only ? ::fdatasync(fds[k]) : ::fsync(fds[k])) == 0 ? 0 : errno;
  };
  const std::size_t lanes = std::clamp<std::size_t>(fds.size(), 1, most_lanes);
  std::vector<std::jthread> threads;
  threads.reserve(lanes - 1);
  for (std::size_t lane = 1; lane < lanes; ++lane) threads.emplace_back(flush, lane, lanes);
  flush(0, lanes);
  return codes;
}

WriteResult write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  if (auto made = make_parents(path); !made) return made;
  auto dir = open_parent(path);
  if (!dir) return std::unexpected(std::move(dir.error()));
  Plan plan{.existing = std::nullopt, .xattrs_of = path.string(), .create_mode = 0600, .replace = true,
            .strict = false};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    plan.existing = st;
    plan.create_mode = st.st_mode & 0777;
  }
  return write_through_temp(dir->get(), path.filename().string(), plan, bytes);
}

WriteResult write_user_file_at(int dir, const std::string& name, std::string_view bytes, WriteRoad road) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return fail_errno();
    // umask trims 0666 the way it would for any program creating the file.
    return write_through_temp(dir, name, {std::nullopt, {}, 0666, false, true}, bytes);
  }
  // The caller saw no file here: one that appeared since is someone else's and stays.
  if (road == WriteRoad::new_file) return fail_errno(EEXIST);
  // A link is followed by the caller, which knows how far it may lead; one found here was put in since.
  if (S_ISLNK(st.st_mode)) return fail_errno(ELOOP);
  if (S_ISDIR(st.st_mode)) return fail_errno(EISDIR);
  if ((st.st_mode & 0222) == 0) {
    return std::unexpected(WriteError{ErrorKind::PermissionDenied, 0, "the file is read-only"});
  }
  // The attributes are read through the file itself, held open, rather than through a name.
  Descriptor target(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat held {};
  if (target.get() < 0 || ::fstat(target.get(), &held) != 0) return fail_errno();
  if (held.st_dev != st.st_dev || held.st_ino != st.st_ino) return fail_errno(EAGAIN);
  const std::string xattrs_of = "/proc/self/fd/" + std::to_string(target.get());
  // 0600 until the target's own mode is applied, so nobody else can open the temp meanwhile.
  return write_through_temp(dir, name, {st, xattrs_of, 0600, true, true}, bytes);
}

WriteResult write_user_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  if (auto made = make_parents(path); !made) return made;
  struct stat st {};
  std::filesystem::path real = path;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail_errno();
  } else {
    if ((st.st_mode & 0222) == 0) {
      return std::unexpected(WriteError{ErrorKind::PermissionDenied, 0, "the file is read-only"});
    }
    // Writing to the link's destination keeps the user's link in place.
    std::error_code ec;
    real = std::filesystem::canonical(path, ec);
    if (ec) return fail_errno(ec.value());
  }
  auto dir = open_parent(real);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return write_user_file_at(dir->get(), real.filename().string(), bytes, WriteRoad::any);
}

// ---- Per-file locks

struct FileLock::Entry {
  std::mutex mutex;
};

namespace {

struct LockTable {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<FileLock::Entry>> entries;
};

LockTable& lock_table() {
  static LockTable table;
  return table;
}

std::string lock_key(const std::filesystem::path& path) {
  std::string text = path.string();
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string key = text.starts_with('/') ? "/" : "";
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view part = std::string_view(text).substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!key.empty() && key.back() != '/') key += '/';
      key += part;
    }
    start = end + 1;
  }
  return encode_utf8(to_lower(decode_lossy(key)));
}

}  // namespace

FileLock::FileLock(std::string key, std::shared_ptr<Entry> entry)
    : key_(std::move(key)), entry_(std::move(entry)) {}

FileLock::FileLock(FileLock&& other) noexcept
    : key_(std::move(other.key_)), entry_(std::move(other.entry_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::move(other.key_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() noexcept {
  if (!entry_) return;
  entry_->mutex.unlock();
  LockTable& table = lock_table();
  std::lock_guard guard(table.mutex);
  // Every copy is made and dropped under the table lock, so two references (the table's and ours) mean
  // nobody else holds or waits for this path.
  const auto it = table.entries.find(key_);
  if (it != table.entries.end() && it->second == entry_ && entry_.use_count() == 2) table.entries.erase(it);
  entry_.reset();
}

FileLock lock_file_path(const std::filesystem::path& path) {
  std::string key = lock_key(path);
  std::shared_ptr<FileLock::Entry> entry;
  {
    LockTable& table = lock_table();
    std::lock_guard guard(table.mutex);
    std::shared_ptr<FileLock::Entry>& slot = table.entries[key];
    if (!slot) slot = std::make_shared<FileLock::Entry>();
    entry = slot;
  }
  entry->mutex.lock();  // never under the table lock, or one busy file would stall every other
  return FileLock(std::move(key), std::move(entry));
}

void unlock_file_path(const std::filesystem::path& /*path*/, FileLock&& lock) {
  FileLock released(std::move(lock));
}

std::size_t file_locks_size_for_test() {
  LockTable& table = lock_table();
  std::lock_guard guard(table.mutex);
  return table.entries.size();
}

}  // namespace corvella::tools
