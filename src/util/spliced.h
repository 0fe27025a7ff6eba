#pragma once
// Long texts that are written again and again with most of them as they were (the chat list, the change
// index). A piece that did not change since the last write is read back from the file that write left,
// so nothing of the text is kept in memory between writes.
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace corvella {

// The most parts in_parts makes.
constexpr std::size_t kMostParts = 8;

// Runs work(from, to) over 0..n in up to kMostParts parts on as many threads, this one included; in one
// part when n is under `at_least`. A work that takes three numbers is given its part's number first.
template <class Work>
void in_parts(std::size_t n, std::size_t at_least, Work&& work) {
  const std::size_t parts =
      n < at_least ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostParts);
  auto part = [&work, n, parts](std::size_t p) {
    if constexpr (std::is_invocable_v<Work&, std::size_t, std::size_t, std::size_t>)
      work(p, n * p / parts, n * (p + 1) / parts);
    else
      work(n * p / parts, n * (p + 1) / parts);
  };
  std::vector<std::future<void>> running;
  for (std::size_t p = 1; p < parts; ++p) running.push_back(std::async(std::launch::async, part, p));
  part(0);
  for (auto& r : running) r.get();
}

// Where a piece lies in the text last written.
struct Span {
  std::uint64_t at = 0, size = 0;
};

// A file as it was just after a write. Its pieces are read back only while it is still that file: the
// same file, size and time of its last modification.
struct WrittenFile {
  std::filesystem::path path;
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
};
// The file at `path` as it is now; nothing when it cannot be looked at.
std::optional<WrittenFile> written_file(const std::filesystem::path& path);

// One piece of a text: made now (`fresh`), or read back from where it lay in the last text (`before`).
struct Piece {
  std::string_view fresh;
  std::optional<Span> before;
};

// Whether the file at `before.path` is still the one `before` describes.
bool still_written(const WrittenFile& before);

// `head`, the pieces with `sep` between them, then `tail`, as one text; `placed` gets each piece's span
// in it. The pieces from before are read from `before`, on several threads for a long text, and a run
// of them that lay side by side there in one read. Nothing when one of them cannot be read back: the file
// is no longer the one written, or it cannot be read whole (the caller makes them afresh).
std::optional<std::string> join_pieces(std::string_view head, const std::vector<Piece>& pieces, char sep,
                                       std::string_view tail, const std::optional<WrittenFile>& before,
                                       std::vector<Span>& placed);

}  // namespace corvella
