#include "tools/backups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "util/safe.h"
#include "util/text.h"
#include "util/time.h"

namespace corvella::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view not_sent_text = "The chat could not be backed up first, so nothing was sent: ";
constexpr std::string_view folder_text = "The backup folder could not be made: ";
constexpr std::string_view log_name = "backed-up.txt";
constexpr std::size_t chunk_size = std::size_t{8} * 1024;

struct Fd {
  int fd;
  explicit Fd(int opened) : fd(opened) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now, so that the close's own failure can be seen.
  int close() {
    int result = ::close(fd);
    fd = -1;
    return result;
  }
};

// The kind word and id come from another app's files; they become one folder name under "originals"
// and one line of its log, so nothing in them may climb out of the folder or split the line.
bool usable_in_name(std::string_view part) {
  return !part.empty() && part != "." && part != ".." &&
         part.find_first_of(std::string_view("/\0\n\r", 4)) == std::string_view::npos;
}

// The log's bytes; a log that is missing or cannot be read counts as empty.
std::string read_log(const fs::path& path) {
  Fd in{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  struct stat st {};
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string bytes;
  char buffer[chunk_size];
  for (;;) {
    ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// Lines end at "\n"; one "\r" before it is dropped, so a log edited on Windows still matches.
bool log_has_line(std::string_view log, std::string_view wanted) {
  while (!log.empty()) {
    std::size_t end = log.find('\n');
    std::string_view line = log.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line == wanted) return true;
    if (end == std::string_view::npos) break;
    log.remove_prefix(end + 1);
  }
  return false;
}

bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The first of base, base.2, base.3, ... that names nothing in `folder`.
fs::path free_name(const fs::path& folder, const std::string& base) {
  fs::path candidate = folder / base;
  for (unsigned n = 2; exists_following_links(candidate); ++n)
    candidate = folder / (base + "." + std::to_string(n));
  return candidate;
}

bool write_whole(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies `source` to `part` and renames it to `target`; on failure, the errno's text.
Result<> copy_through_part(const fs::path& source, const fs::path& part, const fs::path& target) {
  auto os_fail = [](int code) { return fail(os_error(code).text); };
  // A link at the part file's name is refused rather than written through.
  Fd out{::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) return os_fail(errno);
  // The other app may keep the file open and go on writing; we copy whatever it holds now. O_NONBLOCK
  // keeps a FIFO in the file's place from hanging the turn.
  Fd in{::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) return os_fail(errno);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return os_fail(errno);
  if (S_ISDIR(st.st_mode)) return os_fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail("That is not a regular file");
  char buffer[chunk_size];
  for (;;) {
    ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_fail(errno);
    if (n == 0) break;
    if (!write_whole(out.fd, buffer, static_cast<std::size_t>(n))) return os_fail(errno);
  }
  in.close();
  if (::fsync(out.fd) != 0) return os_fail(errno);
  if (out.close() != 0) return os_fail(errno);
  if (::rename(part.c_str(), target.c_str()) != 0) return os_fail(errno);
  // The turn sends its message once we return, so make the new name itself survive a crash as well.
  Fd folder{::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd >= 0) ::fsync(folder.fd);
  return {};
}

}  // namespace

Result<> copy_into_backup(std::string_view kind, const fs::path& dated_folder, const fs::path& source) {
  std::string base = std::string(kind) + "-" + lossy_utf8(source.filename().native());
  fs::path target = free_name(dated_folder, base);
  fs::path part = target;
  part += ".part";
  auto copied = copy_through_part(source, part, target);
  if (!copied) {
    ::unlink(part.c_str());
    return fail(std::string(not_sent_text) + copied.error());
  }
  return {};
}

Result<> back_up_chat_files(const fs::path& data_folder, const ChatFiles& chat) {
  if (!usable_in_name(chat.kind))
    return fail("The other app's kind word cannot name a backup folder, so nothing was sent");
  if (!usable_in_name(chat.id)) return fail("The chat's id cannot name a backup folder, so nothing was sent");

  const fs::path chat_folder = data_folder / "originals" / (chat.kind + "-" + chat.id);
  FileLock lock = lock_file_path(chat_folder);

  const fs::path log_path = chat_folder / log_name;
  const std::string log = read_log(log_path);
  const std::string line = chat.kind + ":" + chat.id;
  if (log_has_line(log, line)) return {};

  const fs::path dated_folder = chat_folder / local_time_text("%Y-%m-%d", std::time(nullptr));
  std::error_code ec;
  fs::create_directories(dated_folder, ec);
  if (ec) return fail(std::string(folder_text) + os_error(ec.value()).text);

  if (auto copied = copy_into_backup(chat.kind, dated_folder, chat.file); !copied) return copied;
  if (chat.extra && exists_following_links(*chat.extra)) {
    if (auto copied = copy_into_backup(chat.kind, dated_folder, *chat.extra); !copied) return copied;
  }

  // The log is ours and small: write it whole, so a crash never leaves half a line in it.
  std::string updated = log;
  if (!updated.empty() && !updated.ends_with('\n')) updated += '\n';
  updated += line + "\n";
  if (auto written = write_file_atomic(log_path, updated); !written) return fail(written.error().text);
  return {};
}

}  // namespace corvella::tools
