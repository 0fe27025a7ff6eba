#include "shell/recycle.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "util/folder.h"
#include "util/safe.h"

namespace corvella {

namespace fs = std::filesystem;
using tools::Descriptor;

namespace {

constexpr const char* failed_text = "It could not be moved to the Recycle Bin";

Result<> refused(const std::string& why) { return fail(std::string(failed_text) + ": " + why); }
Result<> refused_errno(int code) { return refused(tools::os_error(code).text); }

// The user's own trash under the data home; an unset or relative XDG_DATA_HOME means the usual place.
std::optional<fs::path> home_trash() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && fs::path(data).is_absolute())
    return fs::path(data) / "Trash";
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    const struct passwd* pw = ::getpwuid(::getuid());
    if (!pw || !pw->pw_dir) return std::nullopt;
    home = pw->pw_dir;
  }
  return fs::path(home) / ".local" / "share" / "Trash";
}

// A trash folder's "files" and "info", made private when they are new.
struct TrashPlace {
  Descriptor files, info;
  fs::path top;  // the folder that trash records name their files relative to; empty for the home trash
};

std::optional<TrashPlace> open_trash(const fs::path& trash, fs::path top) {
  std::error_code ec;
  TrashPlace place;
  for (const char* part : {"files", "info"}) {
    // The trash holds what the user threw away: nobody else may look into it.
    fs::create_directories(trash.parent_path(), ec);
    ::mkdir(trash.c_str(), 0700);
    ::mkdir((trash / part).c_str(), 0700);
    Descriptor fd(::open((trash / part).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    (std::string_view(part) == "files" ? place.files : place.info) = std::move(fd);
  }
  place.top = std::move(top);
  return place;
}

dev_t device_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_dev : 0;
}

// For a file on another file system than the home trash: that file system's own trash, in the folder
// at its top, as the desktops keep it (".Trash-<uid>").
std::optional<TrashPlace> volume_trash(const fs::path& folder, dev_t device) {
  fs::path top = folder;
  for (fs::path up = top.parent_path(); up != top; up = top.parent_path()) {
    struct stat st {};
    if (::stat(up.c_str(), &st) != 0 || st.st_dev != device) break;
    top = up;
  }
  fs::path trash = top / (".Trash-" + std::to_string(::getuid()));
  struct stat st {};
  if (::lstat(trash.c_str(), &st) == 0 && (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()))
    return std::nullopt;
  if (::mkdir(trash.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  auto place = open_trash(trash, top);
  if (!place || device_of(place->files.get()) != device) return std::nullopt;
  return place;
}

// The name with ".N" before its extension, for the N-th file of that name in the trash.
std::string numbered(const std::string& name, int n) {
  if (n == 1) return name;
  std::size_t dot = name.find('.', 1);
  if (dot == std::string::npos) return name + "." + std::to_string(n);
  return name.substr(0, dot) + "." + std::to_string(n) + name.substr(dot);
}

// A path as a trash record writes it: bytes outside the unreserved set as %XX.
std::string escaped(const std::string& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 std::string_view("-_.~!*'()/").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string deletion_date() {
  std::time_t now = std::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

}  // namespace

Result<> move_entry_to_recycle_bin(int folder, const std::string& name, const fs::path& path) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return refused_errno(errno);
  // Where the entry really is now, for the record that lets the user put it back.
  std::error_code ec;
  fs::path here = fs::read_symlink("/proc/self/fd/" + std::to_string(folder), ec);
  if (ec || !here.is_absolute()) here = path.parent_path();
  const fs::path original = here / name;

  std::optional<TrashPlace> place;
  if (auto trash = home_trash()) place = open_trash(*trash, {});
  if (!place || device_of(place->files.get()) != st.st_dev) place = volume_trash(here, st.st_dev);
  if (!place) return refused("there is no trash folder for " + path.string());

  const std::string shown =
      place->top.empty() ? original.string() : original.lexically_relative(place->top).string();
  const std::string record =
      "[Trash Info]\nPath=" + escaped(shown) + "\nDeletionDate=" + deletion_date() + "\n";
  // The record claims a name first; the file then takes the same name among the trashed files.
  for (int n = 1; n < 10'000; ++n) {
    const std::string trashed = numbered(name, n);
    const std::string info = trashed + ".trashinfo";
    Descriptor fd(::openat(place->info.get(), info.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0 && errno == EEXIST) continue;
    if (fd.get() < 0) return refused_errno(errno);
    struct stat taken {};
    if (::fstatat(place->files.get(), trashed.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
      ::unlinkat(place->info.get(), info.c_str(), 0);  // a trashed file without its record holds the name
      continue;
    }
    if (::write(fd.get(), record.data(), record.size()) != static_cast<ssize_t>(record.size()) ||
        ::fsync(fd.get()) != 0) {
      int code = errno;
      ::unlinkat(place->info.get(), info.c_str(), 0);
      return refused_errno(code);
    }
    int moved = ::renameat2(folder, name.c_str(), place->files.get(), trashed.c_str(), RENAME_NOREPLACE);
    // A file system that cannot refuse to replace: the name was free a moment ago.
    if (moved != 0 && errno == EINVAL)
      moved = ::renameat(folder, name.c_str(), place->files.get(), trashed.c_str());
    if (moved != 0) {
      int code = errno;
      ::unlinkat(place->info.get(), info.c_str(), 0);
      if (code == EEXIST) continue;
      return refused_errno(code);
    }
    ::fsync(place->files.get());
    return {};
  }
  return refused("the trash holds too many files of that name");
}

Result<> move_to_recycle_bin(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return refused(ec.message());
  Descriptor folder(::open(absolute.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return refused_errno(errno);
  return move_entry_to_recycle_bin(folder.get(), absolute.filename().string(), absolute);
}

}  // namespace corvella
