// Putting a file fetched from another computer in place: the last check before it lands among the
// user's files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "sync/incoming_files.h"
#include "sync/names.h"
#include "sync/plan.h"
#include "sync/scan.h"
#include "sync/sync.h"
#include "util/safe.h"
#include "util/text.h"

namespace corvella::sync {

namespace fs = std::filesystem;

namespace {

constexpr const char* leads_outside = "that name leads outside its folder";

// A part named ".git" in any letter case: a repository's inside, never written from another computer.
bool enters_repository(std::string_view rel) {
  while (true) {
    std::size_t slash = rel.find('/');
    std::string_view part = rel.substr(0, slash);
    if (part.size() == 4 && std::ranges::equal(part, std::string_view(".git"), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        }))
      return true;
    if (slash == std::string_view::npos) return false;
    rel.remove_prefix(slash + 1);
  }
}

// Why a file that is there does not read: the system's text.
std::string read_failure(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tools::os_error(errno).text;
  char byte = 0;
  ssize_t n = ::read(fd, &byte, 1);
  int code = n < 0 ? errno : EIO;
  ::close(fd);
  return tools::os_error(code).text;
}

void drop(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

}  // namespace

Result<> install_fetched_file(Sync& sync, std::string_view key, const Item& item, const fs::path& file) {
  if (auto split = split_file_key(sync, key); split && enters_repository(split->second)) {
    drop(file);
    return fail(leads_outside);
  }
  auto plan = plan_file(sync, key);
  if (!plan) return fail("not wanted here");
  auto root = area_root(sync, plan->area);
  if (!root || !stays_inside(root->first, plan->area, plan->rel)) {
    drop(file);
    return fail(leads_outside);
  }
  auto fetched = file_hash(file);
  if (!fetched || *fetched != item.h) {
    drop(file);
    return fail("the file changed while it was sent");
  }

  std::unique_lock hold(sync.index_lock);
  auto found = sync.index.items.find(key);
  if (found != sync.index.items.end() && (found->second.h != item.h || found->second.gone)) {
    drop(file);
    return {};
  }
  std::error_code ec;
  if (fs::symlink_status(plan->path, ec).type() != fs::file_type::not_found) {
    // A local file that cannot be read may hold a version nobody has seen: it stays, and the item
    // stays away for a later pass.
    auto local = file_hash(plan->path);
    if (!local) return fail(read_failure(plan->path));
    bool seen =
        *local == item.h || (found != sync.index.items.end() &&
                             std::ranges::find(found->second.hist, *local) != found->second.hist.end());
    if (!seen) {
      std::string own = this_device(sync).second;
      auto copy = move_aside_as_copy(plan->path, plan->rel, own);
      if (!copy) return fail(copy.error());
      hold.unlock();
      record_kept_copy(sync, plan->rel, *copy, own);
      hold.lock();
    }
  }

  if (plan->path.has_parent_path()) {
    fs::create_directories(plan->path.parent_path(), ec);
    if (ec) return fail(tools::os_error(ec.value()).text);
  }
  fs::rename(file, plan->path, ec);
  if (ec) {
    ec.clear();
    fs::copy_file(file, plan->path, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::remove(file, ec);
    if (ec) return fail(tools::os_error(ec.value()).text);
  }

  struct stat st {};
  bool measured = ::stat(plan->path.c_str(), &st) == 0;
  found = sync.index.items.find(key);
  if (found != sync.index.items.end()) {
    found->second.away = false;
    found->second.mt = measured ? write_ms(st) : 0;
    if (measured) found->second.size = static_cast<std::uint64_t>(st.st_size);
    sync.index.touch(key);
  }
  return {};
}

}  // namespace corvella::sync
