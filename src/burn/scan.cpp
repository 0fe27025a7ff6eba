/*
 * Turns one agent's transcript folders into hourly token sums, working from a remembered map of
 * path text to Seen. A scan lists candidate files, skips those that are too old or whose size
 * equals the stored `to`, and lets workers read the rest from their own copies of the stored Seen.
 * The results go back into the map, stale entries leave it, and the map is saved before the sums
 * are made. The cache's lock is held throughout, and the store's lock is taken inside it for the
 * load and again for the save.
 */
#include "burn/scan.h"

#include <sys/stat.h>
#include <time.h>

#include <map>
#include <thread>
#include <unordered_set>

#include "burn/seen_file.h"
#include "burn/worker.h"
#include "util/safe.h"

namespace corvella::burn {

namespace fs = std::filesystem;

namespace {

// The name must end in ".jsonl" with something before it: "a.jsonl" passes, while ".jsonl" (its
// dot is at 0) and "a.jsonl.bak" do not.
bool has_jsonl_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "jsonl") == 0;
}

// A real folder, not a link to one.
bool is_plain_folder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void collect_gemini(const fs::path& brain, std::vector<fs::path>& list) {
  std::error_code ec;
  fs::directory_iterator it(brain, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    // Each step down must be a folder of its own: a link could lead the read anywhere.
    if (!is_plain_folder(entry) || !is_plain_folder(entry / ".system_generated") ||
        !is_plain_folder(entry / ".system_generated" / "logs"))
      continue;
    // Listed without a look at whether the file exists; plain_file in the scan drops a missing
    // one.
    list.push_back(entry / ".system_generated/logs/transcript_full.jsonl");
  }
}

std::vector<fs::path> candidates(Agent agent, const fs::path& home) {
  std::vector<fs::path> list;
  switch (agent) {
    case Agent::claude: collect_jsonl(home / ".claude/projects", 8, list); break;
    case Agent::codex:
      collect_jsonl(home / ".codex/sessions", 5, list);
      collect_jsonl(home / ".codex/archived_sessions", 5, list);
      break;
    case Agent::gemini: collect_gemini(home / ".gemini/antigravity-cli/brain", list); break;
  }
  return list;
}

std::string_view folder_word(Agent agent) {
  switch (agent) {
    case Agent::claude: return ".claude";
    case Agent::codex: return ".codex";
    case Agent::gemini: return ".gemini";
  }
  return ".gemini";
}

// Strictly later, nanoseconds deciding between equal seconds, so a file exactly at the age limit
// counts as too old.
bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The file's metadata, not following a link; nothing for anything but a plain file.
std::optional<struct stat> plain_file(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

// burn.json as the store reads it: a file that does not parse is copied aside by the store, one of
// another shape here; either counts as empty, and so does one that cannot be read at all.
SeenMap load_seen_map(Store& store) {
  std::lock_guard hold(store.lock);
  auto read = read_json_section(store, seen_section);
  if (!read || !*read) return {};
  if (auto map = read_seen_map(**read)) return std::move(*map);
  (void)keep_aside(store, seen_section);
  return {};
}

// Not over a file that could not be read, nor one whose copy aside failed.
void save_seen_map(Store& store, const SeenMap& map) {
  // The text is built before the lock is taken, so other users of the store wait only for the
  // check and the write.
  std::string text = seen_map_text(map);
  std::lock_guard hold(store.lock);
  if (!may_write_section(store, seen_section)) return;
  (void)tools::write_file_atomic(section_path(store.folder, seen_section), text);
}

// The start of the hour that holds t, rounded down also before 1970. Division truncates towards
// zero: 7199 gives 3600, but -1 gives 0 and needs the step back to -3600, while -3600 is already
// exact and stays.
std::int64_t hour_of(std::int64_t t) {
  std::int64_t h = t / 3600 * 3600;
  if (t < 0 && h != t) h -= 3600;
  return h;
}

}  // namespace

void collect_jsonl(const fs::path& folder, int depth, std::vector<fs::path>& list) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Kept apart from `ec`, so an entry whose status cannot be had is skipped without ending the
    // walk.
    std::error_code kind_ec;
    const fs::file_status status = it->symlink_status(kind_ec);
    if (kind_ec || fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      // At depth 0 the folder's own files are still listed, but its subfolders are not entered.
      if (depth > 0) collect_jsonl(it->path(), depth - 1, list);
    } else if (fs::is_regular_file(status) && has_jsonl_extension(it->path().filename().native())) {
      list.push_back(it->path());
    }
  }
}

ScanResult scan_cli_usage(SeenCache& cache, std::string_view kind, const fs::path& home, Store& store,
                          std::vector<LimitSample> samples) {
  // Held to the end, so scans sharing a cache run one after another and `map` stays valid and
  // unchanged by others.
  std::lock_guard hold(cache.lock);
  if (!cache.map) cache.map = load_seen_map(store);
  SeenMap& map = *cache.map;

  struct timespec clock {};
  ::clock_gettime(CLOCK_REALTIME, &clock);
  ScanResult result;
  result.now = clock.tv_sec;
  struct timespec age_limit = clock;
  age_limit.tv_sec -= eight_days_seconds;
  const Agent agent = agent_of(kind);

  ScanJob job;
  job.agent = agent;
  job.cutoff = result.now - eight_days_seconds;
  for (auto& path : candidates(agent, home)) {
    auto st = plain_file(path.c_str());
    if (!st || !later(st->st_mtim, age_limit)) continue;
    auto known = map.find(path_text(path));
    const std::uint64_t to = known == map.end() ? 0 : known->second.to;
    // Any other size goes to a worker, a smaller one too. An unknown file starts from 0, so an
    // empty one is skipped.
    if (static_cast<std::uint64_t>(st->st_size) == to) continue;
    // The Seen is copied, so the map keeps its old entry until the worker's result replaces it.
    job.pending.emplace_back(std::move(path), known == map.end() ? Seen{} : known->second);
  }
  result.files_read = job.pending.size();
  {
    // The closing brace of this block joins the threads. Without it `job.finished` could be read
    // below while a worker still adds to it, and `job` must outlive them all.
    std::vector<std::jthread> workers;
    workers.reserve(3);
    for (int i = 0; i < 3; ++i) workers.emplace_back([&job] { transcript_worker(job); });
  }
  for (auto& [text, seen] : job.finished) map.insert_or_assign(std::move(text), std::move(seen));

  // Covers the entries of every agent, not just the scanned one: a file that is gone, no longer
  // plain or past the age limit loses its rows and marks.
  std::erase_if(map, [&](const auto& entry) {
    auto st = plain_file(entry.first.c_str());
    return !st || !later(st->st_mtim, age_limit);
  });
  // A failed save only means the next run reads the files again.
  save_seen_map(store, map);

  const std::string_view word = folder_word(agent);
  const std::int64_t counted_from = result.now - week_seconds;
  std::unordered_set<std::uint64_t> counted;
  std::map<std::int64_t, HourSums> hours;
  for (const auto& [text, seen] : map) {
    // The map holds all agents' files together, so this scan's own are picked by the folder name
    // in their path.
    if (text.find(word) == std::string::npos) continue;
    samples.insert(samples.end(), seen.marks.begin(), seen.marks.end());
    for (const UseRow& row : seen.rows) {
      // The time test comes first, so a row that is too old does not use up its key. Keys are
      // shared across files: a use event found in two transcripts is summed once, from the path
      // that sorts first in the map.
      if (row.t < counted_from || !counted.insert(row.key).second) continue;
      HourSums& h = hours[hour_of(row.t)];
      h.hour = hour_of(row.t);
      h.fresh += row.fresh, h.out += row.out, h.again += row.again;
    }
  }
  for (auto& [hour, sums] : hours) result.hours.push_back(sums);
  result.samples = std::move(samples);
  return result;
}

}  // namespace corvella::burn
