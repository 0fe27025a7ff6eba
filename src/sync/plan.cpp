#include "sync/plan.h"

#include <algorithm>

#include "sync/incoming_files.h"
#include "sync/names.h"

namespace corvella::sync {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view projects = claude_projects;

// The n-th "/" part of a path, counting from 0; empty when there are fewer.
std::string_view part_of(std::string_view rel, std::size_t n) {
  for (; n > 0; --n) {
    std::size_t slash = rel.find('/');
    if (slash == std::string_view::npos) return {};
    rel.remove_prefix(slash + 1);
  }
  return rel.substr(0, rel.find('/'));
}

bool wanted_in_home(std::string_view rel) {
  for (std::string_view name :
       {".codex/AGENTS.md", ".claude/CLAUDE.md", ".gemini/GEMINI.md", ".claude/Divevuv and Plimsa notes.md"})
    if (rel == name) return true;
  if (rel.starts_with(".claude/skills/") || rel.starts_with(".agents/skills/")) return true;
  return rel.starts_with(projects) && part_of(rel, 3) == "memory" && rel.ends_with(".md");
}

bool wanted_in_data(std::string_view rel) {
  if (rel == "rules.md" || rel == "schedule.json" || rel.starts_with("skills/")) return true;
  return rel.starts_with("pictures/") && std::count(rel.begin(), rel.end(), '/') == 1;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> split_file_key(const Sync& sync, std::string_view key) {
  if (!key.starts_with("x/")) return std::nullopt;
  std::string_view rest = key.substr(2);
  // A synced folder's id runs to the first "/" after "f:"; any other area to the first "/".
  std::size_t slash = rest.find('/', rest.starts_with("f:") ? 2 : 0);
  if (slash == std::string_view::npos) return std::nullopt;
  std::string area(rest.substr(0, slash));
  std::string rel(rest.substr(slash + 1));
  if (area == "u" && sync.home && rel.size() >= projects.size() + 1 && rel.starts_with(projects) &&
      rel[projects.size()] == '~')
    rel = std::string(projects) + project_dir_name(*sync.home) + rel.substr(projects.size() + 1);
  if (!is_safe_rel_path(rel)) return std::nullopt;
  return std::pair{std::move(area), std::move(rel)};
}

std::string file_item_key(const Sync& sync, std::string_view area, std::string_view rel) {
  std::string key = "x/" + std::string(area) + "/";
  if (area == "u" && sync.home && rel.starts_with(projects)) {
    std::string_view folder = part_of(rel, 2);
    std::string own = project_dir_name(*sync.home);
    if (folder.size() > own.size() && folder.starts_with(own) && folder[own.size()] == '-') {
      key += projects;
      key += '~';
      key += rel.substr(projects.size() + own.size());
      return key;
    }
  }
  key += rel;
  return key;
}

std::optional<std::pair<fs::path, bool>> area_root(Sync& sync, std::string_view area) {
  if (area == "s") return std::pair{sync.data_folder, true};
  if (area == "u") {
    std::lock_guard hold(sync.device_list_lock);
    if (!sync.device_list.brain || !sync.home) return std::nullopt;
    return std::pair{*sync.home, true};
  }
  if (!area.starts_with("f:")) return std::nullopt;
  std::lock_guard hold(sync.device_list_lock);
  auto place = sync.device_list.places.find(area.substr(2));
  if (place == sync.device_list.places.end() || !place->second.on || place->second.path.empty()) return std::nullopt;
  return std::pair{fs::path(place->second.path), place->second.full};
}

bool wanted_here(std::string_view area, std::string_view rel, bool full) {
  if (stays_local(rel)) return false;
  bool wanted = false;
  if (area == "u") {
    wanted = wanted_in_home(rel);
  } else if (area == "s") {
    wanted = wanted_in_data(rel);
  } else {
    wanted = full || rel == ".corvella/rules.md" || rel == "CLAUDE.md" || rel == "AGENTS.md" || rel == "GEMINI.md";
  }
  if (wanted) return true;
  // The copy kept of a wanted file when two versions met travels as the file does.
  return std::ranges::any_of(copied_from(rel), [&](const std::string& original) {
    return wanted_here(area, original, full);
  });
}

bool travels(std::string_view area, std::string_view rel) {
  if (area == "s" || area == "u") return wanted_here(area, rel, true);
  // Whether a synced folder sends all its files is known only where it is on: what its computers send
  // is passed on.
  return area.size() > 2 && area.starts_with("f:");
}

std::optional<Plan> plan_file(Sync& sync, std::string_view key) {
  auto split = split_file_key(sync, key);
  if (!split) return std::nullopt;
  auto root = area_root(sync, split->first);
  if (!root || !wanted_here(split->first, split->second, root->second)) return std::nullopt;
  fs::path path = root->first / split->second;
  return Plan{std::move(path), std::move(split->first), std::move(split->second), root->second};
}

std::optional<fs::path> plan_item(Sync& sync, std::string_view key) {
  auto plan = plan_file(sync, key);
  if (!plan) return std::nullopt;
  return std::move(plan->path);
}

std::vector<std::pair<std::string, Item>> pending_fetches(Sync& sync) {
  std::vector<std::pair<std::string, Item>> out;
  std::lock_guard hold(sync.index_lock);
  for (auto it = sync.index.items.lower_bound("x/"); it != sync.index.items.end() && it->first.starts_with("x/");
       ++it) {
    if (out.size() >= fetch_batch) break;
    const Item& item = it->second;
    if (item.away && !item.gone && plan_file(sync, it->first)) out.emplace_back(it->first, item);
  }
  return out;
}

}  // namespace corvella::sync
