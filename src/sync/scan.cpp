#include "sync/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include "store/store.h"
#include "sync/names.h"
#include "sync/plan.h"
#include "sync/records.h"
#include "sync/sync.h"
#include "util/text.h"

namespace corvella::sync {

namespace fs = std::filesystem;

namespace {

constexpr auto scan_interval = std::chrono::seconds(8);
constexpr std::size_t hist_length = 12;

// What the listing or the metadata read of a name that is not there says: nothing is hidden.
bool is_gone(int error) { return error == ENOENT || error == ENOTDIR; }

FoundFile found_file(std::string rel, const struct stat& st) {
  return {std::move(rel), static_cast<std::uint64_t>(st.st_size), write_ms(st)};
}

// Walks the open folder `fd` (given up here), whose files are `prefix` + name.
void walk_open(int fd, const std::string& prefix, std::vector<FoundFile>& found, std::size_t limit, WalkGaps& gaps) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    gaps.hidden.push_back(prefix);
    return;
  }
  std::string rel;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      // A listing that broke off part way leaves the rest of the folder unseen.
      if (errno != 0) gaps.hidden.push_back(prefix);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (found.size() >= limit) {
      gaps.cut = true;
      break;
    }
    rel.assign(prefix).append(name);
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (!is_gone(errno)) gaps.hidden.push_back(rel);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (::fstatat(fd, entry->d_name, &st, 0) != 0) {
        if (!is_gone(errno)) gaps.hidden.push_back(rel);
        continue;
      }
      if (S_ISREG(st.st_mode)) found.push_back(found_file(rel, st));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (is_skipped_folder(name)) continue;
      rel += '/';
      int sub = ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (!is_gone(errno)) gaps.hidden.push_back(rel);
        continue;
      }
      walk_open(sub, rel, found, limit, gaps);
      continue;
    }
    // Pipes, sockets and devices are not files to read: a pipe would hold the hash forever.
    if (S_ISREG(st.st_mode)) found.push_back(found_file(rel, st));
  }
  ::closedir(dir);
}

struct Area {
  std::string name;
  fs::path root;
  bool full = false;
};

// A fixed file of an area, when it is a regular file (links followed).
void add_fixed(const Area& area, std::string_view name, std::vector<FoundFile>& found, WalkGaps& gaps) {
  if (found.size() >= scan_limit) {
    gaps.cut = true;
    return;
  }
  struct stat st {};
  fs::path path = area.root / std::string(name);
  if (::stat(path.c_str(), &st) != 0) {
    if (!is_gone(errno)) gaps.hidden.emplace_back(name);
    return;
  }
  if (S_ISREG(st.st_mode)) found.push_back(found_file(std::string(name), st));
}

// Each entry of the home's Claude projects folder gets its "memory" folder walked; nothing else there.
void walk_project_notes(const Area& area, std::vector<FoundFile>& found, WalkGaps& gaps) {
  const std::string projects(claude_projects);
  fs::path folder = area.root / ".claude" / "projects";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    if (!is_gone(errno)) gaps.hidden.push_back(projects);
    return;
  }
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) gaps.hidden.push_back(projects);
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) walk_folder(area.root, folder / name / "memory", found, scan_limit, gaps);
}

std::vector<FoundFile> collect(const Area& area, WalkGaps& gaps) {
  std::vector<FoundFile> found;
  auto walk = [&](const fs::path& folder) { walk_folder(area.root, area.root / folder, found, scan_limit, gaps); };
  if (area.name == "s") {
    walk("skills");
    walk("pictures");
    for (std::string_view name : {"rules.md", "schedule.json"}) add_fixed(area, name, found, gaps);
  } else if (area.name == "u") {
    walk(".claude/skills");
    walk_project_notes(area, found, gaps);
    walk(".agents/skills");
    for (std::string_view name :
         {".claude/CLAUDE.md", ".claude/Divevuv and Plimsa notes.md", ".codex/AGENTS.md", ".gemini/GEMINI.md"})
      add_fixed(area, name, found, gaps);
  } else if (area.full) {
    walk_folder(area.root, area.root, found, scan_limit, gaps);
  } else {
    for (std::string_view name : {"CLAUDE.md", "AGENTS.md", "GEMINI.md", ".corvella/rules.md"})
      add_fixed(area, name, found, gaps);
  }
  return found;
}

bool in_gap(const WalkGaps& gaps, std::string_view rel) {
  for (const auto& hidden : gaps.hidden) {
    bool folder = hidden.empty() || hidden.ends_with('/');
    if (folder ? rel.starts_with(hidden) : rel == hidden) return true;
  }
  return false;
}

// The indexed files of an area that this run did not see and that still count as here: the deletions.
// A fetch that landed after the listing marked its file here meanwhile: a file that is there now, as the
// listing would take it (up to `cap` bytes), is no deletion. Caller holds index_lock.
std::vector<std::string> unseen_keys(const Sync& sync, const std::string& prefix, const fs::path& root,
                                     std::uint64_t cap, const std::unordered_set<std::string>& seen, bool full,
                                     const WalkGaps& gaps) {
  std::vector<std::string> keys;
  const auto& items = sync.index.items;
  for (auto it = items.lower_bound(prefix); it != items.end() && it->first.starts_with(prefix); ++it) {
    if (it->second.gone || it->second.away || seen.contains(it->first)) continue;
    auto split = split_file_key(sync, it->first);
    if (!split || !wanted_here(split->first, split->second, full) || in_gap(gaps, split->second)) continue;
    struct stat st {};
    if (::lstat((root / split->second).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) <= cap)
      continue;
    keys.push_back(it->first);
  }
  return keys;
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One area: its files against the index. `saving` says an earlier area of the run recorded something.
bool scan_area(Sync& sync, const std::string& name, bool saving) {
  auto root = area_root(sync, name);
  if (!root || !is_folder(root->first)) return false;
  Area area{name, root->first, root->second};
  WalkGaps gaps;
  std::vector<FoundFile> found = collect(area, gaps);
  const bool capped = name == "s" || name == "u";
  std::erase_if(found, [&](const FoundFile& f) {
    // Names the index could not hold or another computer could not make are left where they are.
    if (!is_valid_utf8(f.rel) || !is_safe_rel_path(f.rel)) return true;
    return !wanted_here(name, f.rel, area.full) || (capped && f.size > area_file_cap);
  });

  // What the index does not hold as it is listed now, with the item as it was compared.
  struct ToRead {
    const FoundFile* file;
    std::string key;
    std::optional<Item> had;
    std::optional<std::string> hash;
  };
  std::vector<ToRead> to_read;
  std::unordered_set<std::string> seen;
  seen.reserve(found.size());
  {
    std::lock_guard hold(sync.index_lock);
    for (const auto& file : found) {
      std::string key = file_item_key(sync, name, file.rel);
      seen.insert(key);
      auto it = sync.index.items.find(key);
      const Item* had = it == sync.index.items.end() ? nullptr : &it->second;
      if (had && !had->gone && !had->away && had->size == file.size && had->mt == file.mt) continue;
      to_read.push_back({&file, std::move(key), had ? std::optional(*had) : std::nullopt, std::nullopt});
    }
  }
  // Read with the index let go: a file may be 50 MB, and the changes page and the incoming files wait
  // for that lock.
  const std::uint64_t cap = capped ? area_file_cap : UINT64_MAX;
  for (auto& r : to_read) {
    const fs::path path = area.root / r.file->rel;
    // One that cannot be read keeps its item; one that went since the listing is a deletion next time.
    auto hash = file_hash(path, cap);
    if (!hash) continue;
    // A file written while it was listed or read: its size and hash may be of two moments, and a size
    // announced wrong would cut every other computer's fetch of it short. The next scan takes it.
    struct stat after {};
    if (::stat(path.c_str(), &after) != 0 || static_cast<std::uint64_t>(after.st_size) != r.file->size ||
        write_ms(after) != r.file->mt)
      continue;
    r.hash = std::move(hash);
  }

  bool recorded = false;
  std::lock_guard hold(sync.index_lock);
  for (auto& r : to_read) {
    if (!r.hash) continue;
    auto it = sync.index.items.find(r.key);
    Item* had = it == sync.index.items.end() ? nullptr : &it->second;
    // The item changed while the file was read (a fetched file put in place, a deletion taken in): the
    // next scan compares the file with it.
    if ((had != nullptr) != r.had.has_value() || (had && *had != *r.had)) continue;
    const FoundFile& file = *r.file;
    if (had && !had->gone && had->h == *r.hash) {
      had->size = file.size;
      had->mt = file.mt;
      had->away = false;
      sync.index.touch(r.key);
      continue;
    }
    Item item;
    if (had) item.hist = had->hist;
    item.hist.push_back(*r.hash);
    if (item.hist.size() > hist_length)
      item.hist.erase(item.hist.begin(), item.hist.end() - static_cast<std::ptrdiff_t>(hist_length));
    item.h = std::move(*r.hash);
    item.size = file.size;
    item.mt = file.mt;
    record_change(sync, std::move(r.key), std::move(item));
    recorded = true;
  }
  // A walk cut short has not seen the files past the cut: none of them is taken for deleted.
  if (!gaps.cut) {
    for (auto& key : unseen_keys(sync, "x/" + name + "/", area.root, cap, seen, area.full, gaps)) {
      Item item;
      item.gone = true;
      item.hist = sync.index.items.find(key)->second.hist;
      record_change(sync, std::move(key), std::move(item));
      recorded = true;
    }
  }
  if (recorded || saving) write_index(sync);
  return recorded;
}

bool stays_here(std::string_view key) {
  return key == "trio" || key == "sync" || key == "remote" || key == "folders" || stays_local(key);
}

bool scan_settings(Sync& sync) {
  auto settings = store_read(*sync.store, "settings");
  if (!settings || !settings->is_object()) return false;
  bool recorded = false;
  std::lock_guard hold(sync.index_lock);
  for (const auto& m : settings->get_object()) {
    std::string_view name = m.key();
    if (stays_here(name)) continue;
    std::string key = "s/" + std::string(name);
    std::string h = short_hash_text(m.value());
    auto it = sync.index.items.find(key);
    if (it != sync.index.items.end() && it->second.h == h) continue;
    Item item;
    item.h = std::move(h);
    item.v = m.value();
    record_change(sync, std::move(key), std::move(item));
    recorded = true;
  }
  if (recorded) write_index(sync);
  return recorded;
}

}  // namespace

std::uint64_t write_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}


void walk_folder(const fs::path& root, const fs::path& folder, std::vector<FoundFile>& found, std::size_t limit,
                 WalkGaps& gaps) {
  auto under = relative_under(folder, root);
  if (!under) return;
  std::string prefix = under->empty() ? std::string() : *under + "/";
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (!is_gone(errno)) gaps.hidden.push_back(prefix);
    return;
  }
  walk_open(fd, prefix, found, limit, gaps);
}

bool scan_changes(Sync& sync, bool force) {
  {
    std::lock_guard hold(sync.last_scan_lock);
    auto now = std::chrono::steady_clock::now();
    if (!force && sync.last_scan && now - *sync.last_scan < scan_interval) return false;
    sync.last_scan = now;
  }
  std::vector<std::string> areas{"s", "u"};
  {
    std::lock_guard hold(sync.device_list_lock);
    for (const auto& [fid, place] : sync.device_list.places)
      if (place.on && !place.path.empty()) areas.push_back("f:" + fid);
  }
  bool recorded = false;
  for (const auto& area : areas) recorded = scan_area(sync, area, recorded) || recorded;
  return scan_settings(sync) || recorded;
}

}  // namespace corvella::sync
