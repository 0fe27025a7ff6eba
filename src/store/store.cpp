#include "store/store.h"
#include "store/stale_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <cstdlib>
#include <cstring>

#include "util/safe.h"
#include "util/text.h"
#include "util/time.h"

namespace corvella {

namespace {

std::filesystem::path data_folder_named() {
  if (const char* home = std::getenv("CORVELLA_HOME")) return std::filesystem::path(home);
  if (const char* profile = std::getenv("HOME")) return std::filesystem::path(profile) / ".corvella";
  return std::filesystem::path(".corvella");
}

}  // namespace

std::filesystem::path data_folder() {
  auto folder = data_folder_named();
  static std::once_flag swept;
  std::call_once(swept, [&] { remove_stale_temp_files(folder); });
  return folder;
}


namespace fs = std::filesystem;

namespace {

std::string os_error_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// The file's bytes; nothing when it does not exist; an error text when it cannot be read. Only a plain
// file is read: a FIFO or a device in its place would block the read, and with it the start, for ever.
// O_NONBLOCK keeps the open itself from waiting for a FIFO's writer; it changes nothing for a plain file.
Result<std::optional<std::string>> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(os_error_text(errno));
  }
  std::string bytes;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int code = errno;
    ::close(fd);
    return fail(os_error_text(code));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(S_ISDIR(st.st_mode) ? "a folder stands where the file should be" : "it is not a plain file");
  }
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int code = errno;
      ::close(fd);
      return fail(os_error_text(code));
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}

// Is there already a damaged copy of the section holding exactly these bytes? Looked up only when a
// damaged file is met for the first time in a run, so later runs do not copy the same bytes again.
bool has_damaged_copy(const fs::path& folder, std::string_view name, const std::string& bytes) {
  std::string prefix = std::string(name) + " damaged ";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::string file = entry.path().filename().string();
    if (!file.starts_with(prefix) || !file.ends_with(".json")) continue;
    std::error_code size_ec;
    if (entry.file_size(size_ec) != bytes.size() || size_ec) continue;
    auto other = read_whole(entry.path());
    if (other && *other && **other == bytes) return true;
  }
  return false;
}

// True when the bytes are kept in a damaged copy, made now or before.
bool copy_aside(Store& store, std::string_view name, const std::string& bytes) {
  std::string digest = sha256_hex(bytes);
  auto seen = store.damaged_copied.find(name);
  if (seen != store.damaged_copied.end() && seen->second == digest) return true;
  if (seen == store.damaged_copied.end() && has_damaged_copy(store.folder, name, bytes)) {
    store.damaged_copied.emplace(std::string(name), std::move(digest));
    return true;
  }
  fs::path copy = store.folder / (std::string(name) + " damaged " + std::to_string(now_ms()) + ".json");
  if (!tools::write_file_atomic(copy, bytes)) return false;
  store.damaged_copied.insert_or_assign(std::string(name), std::move(digest));
  return true;
}

// Copies the file as it is now. Succeeds when its bytes are kept, or when there is no file left to keep.
Result<> keep_current(Store& store, std::string_view name) {
  auto bytes = read_whole(section_path(store.folder, name));
  if (!bytes) return fail("Could not save: " + std::string(name) + ".json could not be read: " + bytes.error());
  if (*bytes && !copy_aside(store, name, **bytes))
    return fail("Could not save: " + std::string(name) +
                ".json is damaged and no copy of it could be made, so it was left as it is. Free some disk space "
                "and try again.");
  return {};
}

void note_kept(Store& store, std::string_view name, bool kept) {
  auto it = store.not_kept.find(name);
  if (kept && it != store.not_kept.end()) store.not_kept.erase(it);
  if (!kept && it == store.not_kept.end()) store.not_kept.emplace(name);
}

}  // namespace

void remove_stale_temp_files(const fs::path& folder) {
  const auto old_enough = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with('.') || !name.ends_with(".corvella-new") || name.size() <= 14) continue;
    std::error_code look;
    if (!it->is_regular_file(look) || it->is_symlink(look)) continue;
    auto changed = fs::last_write_time(it->path(), look);
    if (look || changed > old_enough) continue;
    fs::remove(it->path(), look);
  }
}

fs::path section_path(const fs::path& folder, std::string_view name) { return folder / (std::string(name) + ".json"); }

Result<std::optional<json::value>> read_json_section(Store& store, std::string_view name) {
  if (!store.looked_at.contains(name)) store.looked_at.emplace(name);
  auto bytes = read_whole(section_path(store.folder, name));
  if (!bytes) {
    // Whoever saves next (the page's whole chat list, say) must not take it for an empty section.
    note_kept(store, name, false);
    return fail(std::string(name) + ".json could not be read: " + bytes.error());
  }
  if (!*bytes) return std::optional<json::value>();
  auto value = parse_json(**bytes);
  if (!value) {
    // A failed copy is not the reader's failure; the next write of the section tries it again.
    note_kept(store, name, copy_aside(store, name, **bytes));
    return std::optional<json::value>();
  }
  return std::optional<json::value>(std::move(*value));
}

Result<> keep_aside(Store& store, std::string_view name) {
  auto kept = keep_current(store, name);
  note_kept(store, name, kept.has_value());
  return kept;
}

Result<> may_write_section(Store& store, std::string_view name,
                           const std::function<bool(const json::value&)>& fits) {
  if (!store.looked_at.contains(name)) {
    auto read = read_json_section(store, name);
    if (!read) return fail("Could not save: " + read.error());
    if (*read && fits && !fits(**read)) return keep_aside(store, name);
  }
  if (!store.not_kept.contains(name)) return {};
  return keep_aside(store, name);
}

Result<> write_json_section(Store& store, std::string_view name, const json::value& value) {
  if (auto may = may_write_section(store, name); !may) return may;
  auto written = tools::write_file_atomic(section_path(store.folder, name), to_json(value));
  if (!written) return fail("Could not save: " + written.error().text);
  return {};
}

std::optional<json::value> store_read(Store& store, std::string_view name) {
  std::lock_guard hold(store.lock);
  auto read = read_json_section(store, name);
  return read ? std::move(*read) : std::nullopt;
}

Result<> store_write(Store& store, std::string_view name, const json::value& value) {
  std::lock_guard hold(store.lock);
  return write_json_section(store, name, value);
}

Result<> change_section(Store& store, std::string_view name, const std::function<bool(json::object&)>& change) {
  std::lock_guard hold(store.lock);
  auto read = read_json_section(store, name);
  if (!read) return fail("Could not save: " + read.error());
  json::object section;
  bool replaces = *read && !(*read)->is_object();
  if (*read && (*read)->is_object()) section = std::move((*read)->get_object());
  if (!change(section)) return {};
  // A value of another shape is the user's data too: it is kept aside before the object replaces it.
  if (replaces)
    if (auto kept = keep_aside(store, name); !kept) return kept;
  return write_json_section(store, name, section);
}

}  // namespace corvella
