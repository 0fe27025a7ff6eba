#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/safe.h"
#include "util/text.h"
#include "util/time.h"

namespace corvella {

namespace fs = std::filesystem;

namespace {

std::string os_error_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// The file's bytes; nothing when it does not exist; an error text when it cannot be read.
Result<std::optional<std::string>> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(os_error_text(errno));
  }
  std::string bytes;
  struct stat st{};
  if (::fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      return fail("a folder stands where the file should be");
    }
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  }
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

void copy_aside(Store& store, std::string_view name, const std::string& bytes) {
  std::string digest = sha256_hex(bytes);
  auto seen = store.damaged_copied.find(name);
  if (seen != store.damaged_copied.end() && seen->second == digest) return;
  if (seen == store.damaged_copied.end() && has_damaged_copy(store.folder, name, bytes)) {
    store.damaged_copied.emplace(std::string(name), std::move(digest));
    return;
  }
  fs::path copy = store.folder / (std::string(name) + " damaged " + std::to_string(now_ms()) + ".json");
  // A failed copy is not reported; it is tried again at the next read.
  if (tools::write_file_atomic(copy, bytes)) store.damaged_copied.insert_or_assign(std::string(name), std::move(digest));
}

}  // namespace

fs::path section_path(const fs::path& folder, std::string_view name) { return folder / (std::string(name) + ".json"); }

Result<std::optional<json::value>> read_json_section(Store& store, std::string_view name) {
  auto bytes = read_whole(section_path(store.folder, name));
  if (!bytes) return fail(std::string(name) + ".json could not be read: " + bytes.error());
  if (!*bytes) return std::optional<json::value>();
  auto value = parse_json(**bytes);
  if (!value) {
    copy_aside(store, name, **bytes);
    return std::optional<json::value>();
  }
  return std::optional<json::value>(std::move(*value));
}

Result<> write_json_section(const fs::path& folder, std::string_view name, const json::value& value) {
  auto written = tools::write_file_atomic(section_path(folder, name), to_json(value));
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
  return write_json_section(store.folder, name, value);
}

Result<> change_section(Store& store, std::string_view name, const std::function<bool(json::object&)>& change) {
  std::lock_guard hold(store.lock);
  auto read = read_json_section(store, name);
  if (!read) return fail("Could not save: " + read.error());
  json::object section;
  if (*read && (*read)->is_object()) section = std::move((*read)->get_object());
  if (!change(section)) return {};
  return write_json_section(store.folder, name, section);
}

}  // namespace corvella
