#include "burn/worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "util/safe.h"
#include "util/text.h"

namespace corvella::burn {

namespace {

// One pass over one file: its new Seen, or nothing when the file could not be opened or read.
std::optional<Seen> read_file_pass(const std::filesystem::path& path, const std::string& text, const Seen& before,
                                   const ScanJob& job, std::vector<char>& buffer, LineParser& parser) {
  // A link at the file's own name is not read: the walk never follows one, and neither does the read.
  // Not blocking: a pipe put in a transcript's place between the look and the open must not hang the scan.
  tools::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Seen seen = before;
  if (static_cast<std::uint64_t>(st.st_size) < seen.to) seen = Seen{};  // the file started over
  if (::lseek(fd.get(), static_cast<off_t>(seen.to), SEEK_SET) < 0) return std::nullopt;

  std::string line;       // a line that runs over the end of one read
  bool passing = false;  // in a line past the cap, which is passed over
  std::uint64_t passed = 0;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      const char* lf = static_cast<const char*>(std::memchr(chunk.data(), '\n', chunk.size()));
      const std::size_t piece = lf ? static_cast<std::size_t>(lf - chunk.data()) + 1 : chunk.size();
      if (!passing && line.size() + piece > job.line_cap) {
        // Too long to be a record of use: passed over once its end is there, so the lines after it
        // still count. Until then the pass stops in front of it, as for any unfinished line.
        passing = true;
        passed = line.size();
        line.clear();
        line.shrink_to_fit();
      }
      if (passing) {
        passed += piece;
        chunk.remove_prefix(piece);
        if (lf) seen.to += std::exchange(passed, 0), passing = false;
        continue;
      }
      if (!lf) {
        line.append(chunk);
        break;
      }
      std::string_view whole;
      if (line.empty()) {
        whole = chunk.substr(0, piece);  // the common case: the line lies inside this read
      } else {
        line.append(chunk.substr(0, piece));
        whole = line;
      }
      // Counted as read before it is looked at: a line that yields nothing is not read again either.
      seen.to += whole.size();
      read_line(job.agent, whole, text, seen, parser);
      line.clear();
      chunk.remove_prefix(piece);
    }
  }
  std::erase_if(seen.rows, [&](const UseRow& r) { return r.t < job.cutoff; });
  return seen;
}

}  // namespace

void transcript_worker(ScanJob& job) {
  std::vector<char> buffer(read_buffer_size);
  LineParser parser;
  for (;;) {
    const std::size_t i = job.next.fetch_add(1);
    if (i >= job.pending.size()) return;
    const auto& [path, before] = job.pending[i];
    std::string text = path_text(path);
    auto seen = read_file_pass(path, text, before, job, buffer, parser);
    if (!seen) continue;
    std::lock_guard hold(job.finished_lock);
    job.finished.emplace_back(std::move(text), std::move(*seen));
  }
}

}  // namespace corvella::burn
