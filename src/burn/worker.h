#pragma once
// The worker that reads transcript files for a scan. Workers share one ScanJob: each takes the next file
// through an atomic counter, reads only the bytes appended since the file's last pass, and hands back the
// file's new Seen. A file that cannot be read hands back nothing, so the scan keeps what it knew.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "burn/lines.h"
#include "core/burn_records.h"
#include "util/text.h"

namespace corvella::burn {

inline constexpr std::size_t read_buffer_size = 1 << 20;
// A longer line is no record of use: it is passed over once it has ended, and the rest is read.
inline constexpr std::size_t max_line_bytes = std::size_t{1} << 28;

struct ScanJob {
  std::vector<std::pair<std::filesystem::path, Seen>> pending;  // not changed while workers run
  std::atomic<std::size_t> next{0};
  Agent agent = Agent::claude;
  std::int64_t cutoff = 0;  // rows before it are dropped
  std::size_t line_cap = max_line_bytes;
  std::mutex finished_lock;
  std::vector<std::pair<std::string, Seen>> finished;  // under finished_lock, in the order files were done
};

// Runs on each worker thread until the job's list is used up.
void transcript_worker(ScanJob& job);

}  // namespace corvella::burn
