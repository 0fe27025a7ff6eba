// Putting a file fetched from another computer in place: the last check before it lands among the
// user's files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>
#include <variant>

#include "sync/incoming_files.h"
#include "sync/names.h"
#include "sync/plan.h"
#include "sync/scan.h"
#include "sync/sync.h"
#include "util/safe.h"
#include "util/spliced.h"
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

namespace {

// What a file needs before the index lock: its place here, and its bytes checked against the entry.
std::variant<Result<>, Plan> check_fetched(Sync& sync, const FetchedFile& f) {
  if (auto split = split_file_key(sync, f.key); split && enters_repository(split->second)) {
    drop(f.file);
    return fail(leads_outside);
  }
  auto plan = plan_file(sync, f.key);
  if (!plan) return fail("not wanted here");
  auto root = area_root(sync, plan->area);
  if (!root || !stays_inside(root->first, plan->area, plan->rel)) {
    drop(f.file);
    return fail(leads_outside);
  }
  auto fetched = file_hash(f.file);
  if (!fetched || *fetched != f.item.h) {
    drop(f.file);
    return fail("the file changed while it was sent");
  }
  return std::move(*plan);
}

// A local file that nobody has seen, moved aside as a copy: noted once the index lock is let go.
struct KeptCopy {
  std::string rel, copy;
};

// Makes `folder` and those above it that are missing. Each new folder is a new name in its parent,
// which must last as the file's own name does (a crash that lost it would lose the file, and the index
// would take it for deleted): `touched` gets those parents.
std::error_code make_folders(fs::path folder, std::vector<fs::path>& touched) {
  std::vector<fs::path> missing;
  std::error_code ec;
  while (!folder.empty() && fs::symlink_status(folder, ec).type() == fs::file_type::not_found) {
    missing.push_back(folder);
    if (!folder.has_parent_path() || folder.parent_path() == folder) break;
    folder = folder.parent_path();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // One made meanwhile by someone else is no failure; a file in its place is.
    fs::create_directory(*it, ec);
    if (ec) return ec;
    touched.push_back(it->parent_path());
  }
  return {};
}

// Under the index lock: the file goes in place unless the index moved on meanwhile. `touched` gets each
// folder whose names changed.
Result<> place_checked(Sync& sync, const FetchedFile& f, const Plan& plan, std::vector<KeptCopy>& kept,
                       const std::string& own, std::vector<fs::path>& touched) {
  auto found = sync.index.items.find(f.key);
  if (found != sync.index.items.end() && (found->second.h != f.item.h || found->second.gone)) {
    drop(f.file);
    return {};
  }
  std::error_code ec;
  if (fs::symlink_status(plan.path, ec).type() != fs::file_type::not_found) {
    // A local file that cannot be read may hold a version nobody has seen: it stays, and the item
    // stays away for a later pass.
    auto local = file_hash(plan.path);
    if (!local) return fail(read_failure(plan.path));
    bool seen =
        *local == f.item.h || (found != sync.index.items.end() &&
                               std::ranges::find(found->second.hist, *local) != found->second.hist.end());
    if (!seen) {
      auto copy = move_aside_as_copy(plan.path, plan.rel, own);
      if (!copy) return fail(copy.error());
      index_moved_copy(sync, plan.area, *copy, plan.path);
      kept.push_back({plan.rel, *copy});
    }
  }

  if (plan.path.has_parent_path()) {
    ec = make_folders(plan.path.parent_path(), touched);
    if (ec) return fail(tools::os_error(ec.value()).text);
    touched.push_back(plan.path.parent_path());
  }
  fs::rename(f.file, plan.path, ec);
  if (ec) {
    ec.clear();
    fs::copy_file(f.file, plan.path, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::remove(f.file, ec);
    if (ec) return fail(tools::os_error(ec.value()).text);
  }

  struct stat st {};
  bool measured = ::stat(plan.path.c_str(), &st) == 0;
  if (found != sync.index.items.end()) {
    found->second.away = false;
    found->second.mt = measured ? write_ms(st) : 0;
    if (measured) found->second.size = static_cast<std::uint64_t>(st.st_size);
    sync.index.touch(found->first);
  }
  return {};
}

// Makes the names that the renames put in the folders last: one flush per folder, however many came,
// and a group of folders' flushes at once (a skill's file has a folder of its own). A group is small
// enough to hold its folders open within the system's limit on open files.
void flush_folders(const std::set<fs::path>& folders) {
  constexpr std::size_t group = 256;
  std::vector<int> fds;
  fds.reserve(std::min(group, folders.size()));
  auto flush = [&] {
    (void)tools::flush_together(fds, false);
    for (int fd : fds) ::close(fd);
    fds.clear();
  };
  for (const auto& folder : folders) {
    if (int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) fds.push_back(fd);
    if (fds.size() == group) flush();
  }
  flush();
}

}  // namespace

std::vector<Result<>> install_fetched_files(Sync& sync, const std::vector<FetchedFile>& files) {
  std::vector<Result<>> out(files.size());
  std::vector<std::optional<Plan>> plans(files.size());
  // Each file's hash is read on its own: many small files are checked on several threads at once.
  in_parts(files.size(), 64, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      auto checked = check_fetched(sync, files[i]);
      if (auto* plan = std::get_if<Plan>(&checked)) plans[i] = std::move(*plan);
      else out[i] = std::get<Result<>>(std::move(checked));
    }
  });
  const std::string own = this_device(sync).second;
  std::vector<KeptCopy> kept;
  std::set<fs::path> folders;
  {
    std::lock_guard hold(sync.index_lock);
    std::vector<fs::path> touched;
    for (std::size_t i = 0; i < files.size(); ++i)
      if (plans[i]) out[i] = place_checked(sync, files[i], *plans[i], kept, own, touched);
    folders.insert(touched.begin(), touched.end());
  }
  for (const auto& copy : kept) record_kept_copy(sync, copy.rel, copy.copy, own);
  flush_folders(folders);
  return out;
}

Result<> install_fetched_file(Sync& sync, std::string_view key, const Item& item, const fs::path& file) {
  return std::move(install_fetched_files(sync, {FetchedFile{std::string(key), item, file}}).front());
}

}  // namespace corvella::sync
