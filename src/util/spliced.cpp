/*
 * Rebuilds a long text from new pieces and from byte ranges of the file that holds its last
 * version. written_file notes a file's identity after a write, and join_pieces compares the open
 * file with it before it uses one span of it. The places of the pieces are worked out first, so
 * that several threads can then fill separate ranges of one buffer without a lock. One failed read
 * makes the whole join give nothing.
 */
#include "util/spliced.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "util/safe.h"

namespace corvella {

namespace {

std::int64_t modified_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

bool same_file(const struct stat& st, const WrittenFile& was) {
  return st.st_dev == was.dev && st.st_ino == was.ino && static_cast<std::uint64_t>(st.st_size) == was.size &&
         modified_ns(st) == was.modified_ns;
}

// Reads exactly n bytes at `at`.
bool read_at(int fd, std::uint64_t at, char* to, std::uint64_t n) {
  // pread leaves the descriptor's own position alone, so several threads can read through one
  // descriptor at the same time.
  while (n > 0) {
    ssize_t got = ::pread(fd, to, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    // Zero means that the file ended before n bytes came, which counts as a failure just as an
    // error does.
    if (got <= 0) return false;
    to += got;
    at += static_cast<std::uint64_t>(got);
    n -= static_cast<std::uint64_t>(got);
  }
  return true;
}

}  // namespace

std::optional<WrittenFile> written_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return WrittenFile{path, st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), modified_ns(st)};
}

bool still_written(const WrittenFile& before) {
  struct stat st {};
  return ::stat(before.path.c_str(), &st) == 0 && same_file(st, before);
}

std::optional<std::string> join_pieces(std::string_view head, const std::vector<Piece>& pieces, char sep,
                                       std::string_view tail, const std::optional<WrittenFile>& before,
                                       std::vector<Span>& placed) {
  const std::size_t n = pieces.size();
  tools::Descriptor file;
  // The file is opened only when some piece needs it, so a text of fresh pieces alone is joined
  // even without `before`.
  if (std::any_of(pieces.begin(), pieces.end(), [](const Piece& p) { return p.before.has_value(); })) {
    if (!before) return std::nullopt;
    int fd = -1;
    do fd = ::open(before->path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    file = tools::Descriptor(fd);
    struct stat st {};
    // The open descriptor is checked, not the path: a file renamed over the path after the open
    // cannot change what is read.
    if (::fstat(fd, &st) != 0 || !same_file(st, *before)) return std::nullopt;
    // Written as a subtraction so that at + size cannot wrap: in a file of 100 bytes, a span at 90
    // of size 11 is refused, as 11 > 100 - 90.
    for (const auto& p : pieces)
      if (p.before && (p.before->at > before->size || p.before->size > before->size - p.before->at))
        return std::nullopt;
  }

  placed.assign(n, Span{});
  std::uint64_t total = head.size() + tail.size() + (n ? n - 1 : 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t size = pieces[i].before ? pieces[i].before->size : pieces[i].fresh.size();
    // The 1 leaves room for the separator: after a head of 1 byte, pieces of 3 and 4 bytes lie at
    // 1 and 5, the separator at 4.
    placed[i] = Span{i == 0 ? head.size() : placed[i - 1].at + placed[i - 1].size + 1, size};
    total += size;
  }

  // Runs the pieces from..to into their places. A run of pieces from before whose spans follow each other
  // with one separator between them is one read: the separator between them there is the same.
  std::atomic<bool> unread = false;
  auto fill = [&](char* out, std::size_t from, std::size_t to) {
    std::size_t i = from;
    while (i < to && !unread.load(std::memory_order_relaxed)) {
      const Piece& p = pieces[i];
      if (!p.before) {
        std::copy(p.fresh.begin(), p.fresh.end(), out + placed[i].at);
        // The separator after a piece belongs to the part that holds the piece, even the part's
        // last one; hence the test against n and not `to`.
        if (i + 1 < n) out[placed[i].at + placed[i].size] = sep;
        ++i;
        continue;
      }
      // Spans {10, 5} and {16, 4} join, as 16 == 10 + 5 + 1, and are read as the 10 bytes from 10
      // to 20.
      std::size_t last = i;
      while (last + 1 < to && pieces[last + 1].before &&
             pieces[last + 1].before->at == pieces[last].before->at + pieces[last].before->size + 1)
        ++last;
      const Span& first = *p.before;
      const Span& end = *pieces[last].before;
      if (!read_at(file.get(), first.at, out + placed[i].at, end.at + end.size - first.at)) unread = true;
      if (last + 1 < n) out[placed[last].at + placed[last].size] = sep;
      i = last + 1;
    }
  };

  std::string out;
  out.resize_and_overwrite(total, [&](char* buffer, std::size_t) {
    std::copy(head.begin(), head.end(), buffer);
    std::copy(tail.begin(), tail.end(), buffer + total - tail.size());
    // A short text is not worth the threads.
    in_parts(n, total < (1u << 20) ? n + 1 : 8, [&](std::size_t from, std::size_t to) { fill(buffer, from, to); });
    return total;
  });
  if (unread) return std::nullopt;
  return out;
}

}  // namespace corvella
