#include "sync/incoming_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sync/chat_list.h"
#include "sync/names.h"
#include "sync/plan.h"
#include "sync/scan.h"
#include "util/folder.h"
#include "util/safe.h"
#include "util/text.h"
#include "util/time.h"

namespace corvella::sync {

namespace fs = std::filesystem;

namespace {

// How far the numbers of a free name go.
constexpr unsigned free_name_tries = 10'000;

// The stem and the extension of a file name: the extension starts at the last "." unless that is the
// first character.
std::pair<std::string_view, std::string_view> stem_and_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

bool holds(const std::vector<std::string>& list, std::string_view hash) {
  return std::ranges::find(list, hash) != list.end();
}

bool share_any(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::ranges::any_of(a, [&](const std::string& h) { return holds(b, h); });
}

std::string folder_part(std::string_view rel) {
  std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

std::string last_part(std::string_view rel) {
  std::size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

// rel's folder part joined with another file name.
std::string beside(std::string_view rel, std::string_view name) {
  std::string out = folder_part(rel);
  if (!out.empty()) out += '/';
  out += name;
  return out;
}

// A plain file's size and last write; both 0 when its metadata cannot be read.
std::pair<std::uint64_t, std::uint64_t> size_and_ms(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {0, 0};
  return {static_cast<std::uint64_t>(st.st_size), write_ms(st)};
}

// One pass of apply_file_item for one entry: the index lock, the entry and what the rules decide.
class Apply {
 public:
  Apply(Sync& sync, const ChangeEntry& entry, const Sender& sender, std::vector<std::pair<std::string, Item>>& fetch)
      : sync_(sync), entry_(entry), in_(entry.item), sender_(sender), fetch_(fetch) {}

  std::uint64_t run(const Item* local);

 private:
  // The incoming item, its content to fetch.
  std::uint64_t take() {
    Item item = in_;
    item.away = true;
    accept_item(sync_, entry_.key, std::move(item));
    fetch_.emplace_back(entry_.key, in_);
    return 1;
  }
  // The incoming item whose content came along: written in place of the local file at once.
  std::uint64_t take_text(const std::string& bytes);
  // The local item after a record_change under the key.
  void reread() { local_ = sync_.index.items.find(entry_.key)->second; }
  bool needs_refresh() const { return local_ && plan_ && !local_->gone && !local_->away; }
  bool refresh(const std::optional<std::string>& hash);
  std::uint64_t decide();
  std::uint64_t by_rule();
  std::uint64_t lines();
  std::uint64_t both();
  std::pair<std::string, bool> arrive_beside(std::string_view other);
  std::uint64_t schedule_waits();
  // Runs `f` with the index lock let go.
  template <class F>
  void unlocked(F&& f) {
    hold_.unlock();
    std::forward<F>(f)();
    hold_.lock();
  }

  Sync& sync_;
  const ChangeEntry& entry_;
  const Item& in_;
  const Sender& sender_;
  std::vector<std::pair<std::string, Item>>& fetch_;
  std::string area_, rel_;
  std::optional<Plan> plan_;
  std::optional<Item> local_;
  std::unique_lock<std::mutex> hold_;
};

std::uint64_t Apply::run(const Item* local) {
  auto split = split_file_key(sync_, entry_.key);
  if (!split || stays_local(split->second) || !travels(split->first, split->second)) return 0;
  area_ = std::move(split->first);
  rel_ = std::move(split->second);
  plan_ = plan_file(sync_, entry_.key);
  if (auto root = area_root(sync_, area_); root && !stays_inside(root->first, area_, rel_)) return 0;
  if (local) local_ = *local;
  // Read before the lock is taken: a file may be 50 MB, and a changes page waits for the lock.
  std::optional<std::string> hash;
  const bool read = needs_refresh();
  if (read) hash = file_hash(plan_->path, area_ == "s" || area_ == "u" ? area_file_cap : UINT64_MAX);
  hold_ = std::unique_lock(sync_.index_lock);
  auto now = sync_.index.items.find(entry_.key);
  const bool same = now == sync_.index.items.end() ? !local_ : local_ && now->second == *local_;
  if (!same) {
    // Changed since the caller looked, or while the file was read (a fetched file put in place, the
    // scan's record): what the index holds now is decided on.
    local_.reset();
    if (now != sync_.index.items.end()) local_ = now->second;
  } else if (read && !refresh(hash)) {
    return 0;
  }
  if (area_ == "s" && rel_ == "schedule.json" && !sender_.work) return schedule_waits();
  return decide();
}

// The schedule starts agents here, so one from a computer that may not do work here is never put in
// place, however it won: it arrives beside ours as that computer's copy, for the user to look at.
// Deleting ours is refused as well.
std::uint64_t Apply::schedule_waits() {
  if (in_.gone || !plan_) return 0;
  if (local_ && !local_->gone && holds(local_->hist, in_.h)) return 0;
  auto [copy_rel, made] = arrive_beside(sender_.name);
  if (made) unlocked([&] { record_kept_copy(sync_, rel_, copy_rel, sender_.name, true); });
  return 1;
}

// The file on disk against the local entry, so that a change the scan has not seen yet takes part.
// False when the file is there but cannot be read: nothing is decided for the key this pass.
bool Apply::refresh(const std::optional<std::string>& hash) {
  if (!hash) {
    std::error_code ec;
    auto status = fs::status(plan_->path, ec);
    if (status.type() != fs::file_type::not_found) return false;
    Item gone;
    gone.hist = local_->hist;
    gone.gone = true;
    record_change(sync_, entry_.key, std::move(gone));
    reread();
    return true;
  }
  if (*hash == local_->h) return true;
  Item changed;
  changed.h = *hash;
  changed.hist = local_->hist;
  changed.hist.push_back(*hash);
  changed.size = size_and_ms(plan_->path).first;
  record_change(sync_, entry_.key, std::move(changed));
  reread();
  return true;
}

std::uint64_t Apply::decide() {
  if (!local_) {
    if (in_.gone) {
      accept_item(sync_, entry_.key, in_);
      return 1;
    }
    return take();
  }
  const Item& local = *local_;
  bool newer = is_newer(in_, &local);
  if (in_.h == local.h && in_.gone == local.gone) {
    if (!newer) return 0;
    Item item = in_;
    item.away = local.away;
    item.mt = local.mt;
    accept_item(sync_, entry_.key, std::move(item));
    return 1;
  }
  bool known_here = holds(local.hist, in_.h);
  bool made_from_ours = holds(in_.hist, local.h);
  if (in_.gone) {
    if (local.gone) return 0;
    if (made_from_ours) {
      Result<> kept = plan_ ? move_to_removed(sync_, plan_->path, area_, rel_) : Result<>();
      accept_item(sync_, entry_.key, in_);
      // The file stays where it was, and the next scan offers it again: the user is told why.
      if (!kept) unlocked([&] { note_failed_removal(sync_, rel_, kept.error(), true); });
      return 1;
    }
    // Deleted from an older version: ours goes back out and restores the file over there.
    Item ours;
    ours.h = local.h;
    ours.hist = local.hist;
    ours.size = local.size;
    ours.mt = local.mt;
    record_change(sync_, entry_.key, std::move(ours));
    return 1;
  }
  if (made_from_ours) return known_here && !local.gone ? 0 : take();
  if (local.gone) {
    // A version this computer had before it deleted the file, coming round again through another
    // computer: the later deletion stands.
    if (known_here && !newer && !local.away) return 0;
    if (share_any(local.hist, in_.hist) || newer || local.away) return take();
    return by_rule();
  }
  if (known_here) return 0;
  if (local.away) return take();
  return by_rule();
}

std::uint64_t Apply::by_rule() {
  std::string_view rule = merge_rule(area_, rel_);
  if (rule == "newest") return is_newer(in_, &*local_) ? take() : 0;
  if (rule == "lines") return lines();
  return both();
}

std::uint64_t Apply::lines() {
  std::optional<std::string> bytes = entry_.data ? base64_decode(*entry_.data) : std::nullopt;
  if (!bytes || !plan_) return take();
  std::string local_text;
  auto read = tools::read_plain_file(plan_->path, area_file_cap);
  if (read) {
    local_text = std::move(*read);
  } else if (read.error().code != ENOENT) {
    // A local text that cannot be read must not be written over with the incoming lines alone.
    return both();
  }
  if (!is_valid_utf8(local_text)) return both();
  std::string incoming_text = lossy_utf8(*bytes);

  auto split = [](std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
      std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
      out.push_back(trim_line_end(line));
      text.remove_prefix(line.size());
    }
    return out;
  };
  std::vector<std::string_view> result = split(local_text);
  const std::vector<std::string_view> incoming = split(incoming_text);
  const std::size_t local_count = result.size();
  // The lines as compared, without their spacing; the texts they point into outlive the sets.
  auto bare_lines = [](const std::vector<std::string_view>& lines) {
    std::unordered_set<std::string_view> out;
    out.reserve(lines.size());
    for (std::string_view line : lines)
      if (std::string_view bare = trim_white_space(line); !bare.empty()) out.insert(bare);
    return out;
  };
  std::unordered_set<std::string_view> had = bare_lines(result);
  for (std::string_view line : incoming) {
    std::string_view bare = trim_white_space(line);
    if (bare.empty() || !had.insert(bare).second) continue;
    result.push_back(line);
  }
  // Two texts with the same lines in another order or spacing, as two merges made at once leave them:
  // the newer one stands on both computers, or each would keep its own for ever.
  const bool same_lines = result.size() == local_count && [&] {
    const auto theirs = bare_lines(incoming);
    return std::ranges::all_of(result, [&](std::string_view line) {
      std::string_view bare = trim_white_space(line);
      return bare.empty() || theirs.contains(bare);
    });
  }();
  if (same_lines && is_newer(in_, &*local_)) return take_text(*bytes);
  std::string merged;
  for (std::string_view line : result) {
    merged += line;
    merged += '\n';
  }
  if (result.empty()) merged = "\n";

  {
    std::error_code ec;
    fs::create_directories(plan_->path.parent_path(), ec);
    auto lock = tools::lock_file_path(plan_->path);
    if (!tools::write_user_file_atomic(plan_->path, merged)) return 0;
  }
  Item item;
  item.h = short_hash(merged);
  item.hist = local_->hist;
  item.hist.insert(item.hist.end(), in_.hist.begin(), in_.hist.end());
  item.hist.push_back(item.h);
  if (item.hist.size() > merged_hist_length)
    item.hist.erase(item.hist.begin(), item.hist.end() - static_cast<std::ptrdiff_t>(merged_hist_length));
  std::tie(item.size, item.mt) = size_and_ms(plan_->path);
  record_change(sync_, entry_.key, std::move(item));
  return 1;
}

std::uint64_t Apply::take_text(const std::string& bytes) {
  if (short_hash(bytes) != in_.h) return take();
  {
    auto lock = tools::lock_file_path(plan_->path);
    if (!tools::write_user_file_atomic(plan_->path, bytes)) return 0;
  }
  Item item = in_;
  item.away = false;
  std::tie(item.size, item.mt) = size_and_ms(plan_->path);
  accept_item(sync_, entry_.key, std::move(item));
  return 1;
}

std::uint64_t Apply::both() {
  const Item& local = *local_;
  bool newer = is_newer(in_, &local);
  if (!plan_) {
    if (newer) {
      Item item = in_;
      item.away = true;
      accept_item(sync_, entry_.key, std::move(item));
    }
    return 1;
  }
  std::string own = this_device(sync_).second;
  if (newer) {
    // Ours moves aside and theirs takes the file's name.
    if (auto copy = move_aside_as_copy(plan_->path, rel_, own)) {
      index_moved_copy(sync_, area_, *copy, plan_->path);
      unlocked([&] { record_kept_copy(sync_, rel_, *copy, own); });
    }
    return take();
  }
  // Ours keeps the name and theirs arrives beside it.
  std::string other = in_.dn.empty() ? std::string(sender_.name) : in_.dn;
  std::string copy_rel = arrive_beside(other).first;
  Item ours = local;
  ours.hist.push_back(in_.h);
  ours.seq = 0;
  record_change(sync_, entry_.key, std::move(ours));
  unlocked([&] { record_kept_copy(sync_, rel_, copy_rel, other); });
  return 1;
}

// The incoming version as `other`'s copy beside the file, under the first numbered name that is free or
// already holds it; gives the copy's rel and whether it is new.
std::pair<std::string, bool> Apply::arrive_beside(std::string_view other) {
  std::string wanted = copy_name(rel_, other);
  std::string copy_rel = wanted, copy_key;
  bool there = false;
  for (unsigned n = 1;; ++n) {
    if (n > 1) copy_rel = beside(wanted, numbered_name(last_part(wanted), n));
    copy_key = file_item_key(sync_, area_, copy_rel);
    auto had = sync_.index.items.find(copy_key);
    if (had != sync_.index.items.end() && had->second.h == in_.h && !had->second.gone) {
      there = true;
      break;
    }
    // An older copy of the same name stays: the new one takes the next free number.
    std::error_code ec;
    bool on_disk = fs::symlink_status(plan_->path.parent_path() / last_part(copy_rel), ec).type() !=
                   fs::file_type::not_found;
    bool in_index = had != sync_.index.items.end() && !had->second.gone;
    if (!on_disk && !in_index) break;
  }
  if (!there) {
    Item copy;
    copy.dev = in_.dev;
    copy.dn = in_.dn;
    copy.h = in_.h;
    copy.at = in_.at;
    copy.size = in_.size;
    copy.hist = {in_.h};
    copy.src = entry_.key;
    copy.away = true;
    accept_item(sync_, copy_key, copy);
    fetch_.emplace_back(copy_key, std::move(copy));
  }
  return {copy_rel, !there};
}

}  // namespace

std::string_view merge_rule(std::string_view area, std::string_view rel) {
  if (area == "s" && rel == "rules.md") return "lines";
  if (area == "s" && rel == "schedule.json") return "newest";
  if (rel == ".corvella/rules.md") return "lines";
  return "both";
}

std::string copy_name(std::string_view rel, std::string_view device) {
  std::string name = last_part(rel);
  auto [stem, extension] = stem_and_extension(name);
  std::string copy(stem);
  copy += " (";
  for (char c : device)
    if (std::string_view("/\\:*?\"<>|").find(c) == std::string_view::npos) copy += c;
  copy += " copy)";
  copy += extension;
  return beside(rel, copy);
}

std::vector<std::string> copied_from(std::string_view rel) {
  constexpr std::string_view close = " copy)";
  std::vector<std::string> out;
  std::string name = last_part(rel);
  std::size_t end = name.rfind(close);
  if (end == std::string::npos) return out;
  std::string_view rest = std::string_view(name).substr(end + close.size());
  // A free name's number comes right after the copy's mark, before the extension.
  if (rest.starts_with(' ')) {
    std::size_t digits = rest.find_first_not_of("0123456789", 1);
    if (digits == 1) return out;
    rest.remove_prefix(digits == std::string_view::npos ? rest.size() : digits);
  }
  if (!rest.empty() && (rest.front() != '.' || rest.find('.', 1) != std::string_view::npos)) return out;
  for (std::size_t open = name.find(" ("); open != std::string::npos && open < end; open = name.find(" (", open + 1))
    if (open > 0) out.push_back(beside(rel, name.substr(0, open) + std::string(rest)));
  return out;
}

std::string numbered_name(std::string_view name, unsigned n) {
  auto [stem, extension] = stem_and_extension(name);
  return std::string(stem) + " " + std::to_string(n) + std::string(extension);
}

void record_kept_copy(Sync& sync, std::string_view file, std::string_view copy, std::string_view who, bool waits) {
  std::lock_guard hold(sync.device_list_lock);
  json::array& kept = sync.device_list.kept;
  json::object note{{"file", file}, {"copy", copy}, {"who", who}, {"at", now_ms()}};
  if (waits) note["waits"] = true;
  kept.insert(kept.begin(), std::move(note));
  while (kept.size() > kept_limit) kept.pop_back();
  save_devices(sync);
}

Result<fs::path> move_to_free_name(const fs::path& from, const fs::path& wanted) {
  std::string name = path_text(wanted.filename());
  for (unsigned n = 1; n < free_name_tries; ++n) {
    fs::path to = n == 1 ? wanted : wanted.parent_path() / numbered_name(name, n);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno != EEXIST) return fail(tools::os_error(errno).text);
  }
  return fail(tools::os_error(EEXIST).text);
}

Result<std::string> move_aside_as_copy(const fs::path& path, std::string_view rel, std::string_view device) {
  auto used = move_to_free_name(path, path.parent_path() / last_part(copy_name(rel, device)));
  if (!used) return fail(used.error());
  return beside(rel, path_text(used->filename()));
}

void index_moved_copy(Sync& sync, std::string_view area, std::string_view copy_rel, const fs::path& path) {
  if (!travels(area, copy_rel)) return;
  const fs::path file = path.parent_path() / last_part(copy_rel);
  auto hash = file_hash(file);
  if (!hash) return;  // the next scan takes it
  Item item;
  item.h = std::move(*hash);
  item.hist = {item.h};
  std::tie(item.size, item.mt) = size_and_ms(file);
  record_change(sync, file_item_key(sync, area, copy_rel), std::move(item));
}

fs::path removed_today(const Sync& sync) {
  return sync.data_folder / "Removed by sync" / local_time_text("%Y-%m-%d", std::time(nullptr));
}

Result<> move_to_removed(Sync& sync, const fs::path& file, std::string_view area, std::string_view rel) {
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return {};
  std::string area_folder(area);
  std::ranges::replace(area_folder, ':', '-');
  fs::path target = removed_today(sync) / area_folder / std::string(rel);
  fs::create_directories(target.parent_path(), ec);
  auto moved = move_to_free_name(file, target);
  if (moved) return {};
  // Across volumes: a copy under a free name, then the file goes.
  std::string name = path_text(target.filename());
  for (unsigned n = 1; n < free_name_tries; ++n) {
    fs::path to = n == 1 ? target : target.parent_path() / numbered_name(name, n);
    ec.clear();
    if (fs::copy_file(file, to, fs::copy_options::none, ec)) {
      fs::remove(file, ec);
      return {};
    }
    if (ec != std::errc::file_exists) break;
  }
  return fail(moved.error());
}

void note_failed_removal(Sync& sync, std::string_view what, std::string_view why, bool save) {
  std::lock_guard hold(sync.device_list_lock);
  json::array& kept = sync.device_list.kept;
  kept.insert(kept.begin(), json::object{{"file", what}, {"removed", why}, {"at", now_ms()}});
  while (kept.size() > kept_limit) kept.pop_back();
  if (save) save_devices(sync);
}

std::uint64_t apply_file_item(Sync& sync, const ChangeEntry& entry, const Item* local, const Sender& sender,
                              std::vector<std::pair<std::string, Item>>& fetch) {
  return Apply(sync, entry, sender, fetch).run(local);
}

}  // namespace corvella::sync
