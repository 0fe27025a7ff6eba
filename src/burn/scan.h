#pragma once
// The usage scan of one agent's transcripts: finds the agent's files, hands the changed ones to three
// workers, keeps what they found in the Seen map (in memory for the run, in burn.json between runs), and
// sums the last seven days' tokens per UTC hour, each use event once.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/burn_records.h"
#include "store/store.h"

namespace corvella::burn {

struct HourSums {
  std::int64_t hour = 0;  // a multiple of 3600
  std::uint64_t fresh = 0, out = 0, again = 0;
  bool operator==(const HourSums&) const = default;
};

struct ScanResult {
  std::int64_t now = 0;
  std::vector<HourSums> hours;        // ascending, only hours with a counted row
  std::vector<LimitSample> samples;   // the given samples, then every mark of the agent's files
  std::size_t files_read = 0;         // how many files this scan handed to its workers
};

// Appends the files named *.jsonl under `folder`, down to `depth` folder levels below it. Links are
// neither followed nor read, so the walk cannot leave the agent's folder or go round in a loop.
void collect_jsonl(const std::filesystem::path& folder, int depth, std::vector<std::filesystem::path>& list);

// `kind` "claude" or "codex", any other text for the Gemini agent. `home` is the user's home folder,
// which the caller has checked; burn.json is the store's section "burn", read and written under the
// store's lock, so a damaged one is copied aside before it is written anew and one that cannot be read
// (a FIFO in its place, say) is left alone. Reports no failure.
ScanResult scan_cli_usage(SeenCache& cache, std::string_view kind, const std::filesystem::path& home,
                          Store& store, std::vector<LimitSample> samples);

}  // namespace corvella::burn
