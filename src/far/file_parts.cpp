#include "far/file_parts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "far/peer_calls.h"
#include "far/sync_pool.h"
#include "sync/chat_list.h"
#include "util/asio_frames.h"
#include "util/safe.h"
#include "util/spliced.h"
#include "util/text.h"

namespace corvella::far {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The most one "/sync/file" answer holds, as the serving side cuts a file into parts of this size.
constexpr std::uint64_t part_bytes = 4'194'304;

std::string system_text(int code) { return tools::os_error(code).text; }

// Writes all of `bytes` at `fd`: 0, or the errno of the write that failed.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Appends one part at the end of the part file, made when missing; the file is opened and closed per
// part. A part file only ever grows, so it cannot go through the whole-file write.
Result<> append_part(const fs::path& file, std::string_view bytes) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(system_text(errno));
  if (int code = write_all(fd, bytes)) {
    ::close(fd);
    return fail(system_text(code));
  }
  // Each write hands its bytes to the system; the part file is not forced to the disk, since a part lost
  // in a crash only makes the placing step turn the file down by its hash, and it is fetched again.
  ::close(fd);
  return {};
}

// An inline file's bytes at its part file, handed to the system; `flush_parts` puts them on the disk
// before they are renamed into place. A part file is this program's scratch, never seen by the user, and
// the name the user sees changes only by that rename, so it shows the old file or the new one whole.
// Gives the open descriptor.
Result<int> write_part_whole(const fs::path& file, std::string_view bytes) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(system_text(errno));
  if (int code = write_all(fd, bytes)) {
    ::close(fd);
    return fail(system_text(code));
  }
  return fd;
}

// Part files written together are flushed together: the system writes them out as one stream, rather
// than one wait on the disk each.
constexpr std::size_t flushed_together = 256;

std::uint64_t held_bytes(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

std::uint64_t announced_size(std::optional<std::string_view> header) {
  if (!header) return 0;
  std::string_view text = *header;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

fs::path part_file(const sync::Sync& sync, std::string_view key, std::string_view hash) {
  std::string name = std::string(key) + "|" + std::string(hash);
  return sync.data_folder / "sync" / "parts" / (sync::short_hash(name) + ".part");
}

asio::awaitable<Result<>> fetch_sync_file(std::optional<std::string> data, std::string key,
                                          std::shared_ptr<sync::Sync> sync, sync::Peer peer, sync::Item item,
                                          PlaceFetched place) {
  const fs::path file = part_file(*sync, key, item.h);
  auto made = co_await on_sync_pool(sync, [&]() -> Result<> {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return fail(ec.message());
    return {};
  });
  if (!made) co_return fail(made.error());
  if (!*made) co_return fail(made->error());

  if (data) {
    auto bytes = base64_decode(*data);
    if (!bytes) co_return fail("The file's inline content is not base64.");
    auto written = co_await on_sync_pool(sync, [&]() -> Result<> {
      auto w = tools::write_file_atomic(file, *bytes);
      if (!w) return fail(w.error().text);
      return {};
    });
    if (!written) co_return fail(written.error());
    if (!*written) co_return fail(written->error());
  } else {
    auto start = co_await on_sync_pool(sync, [&] { return held_bytes(file); });
    std::uint64_t held = start ? *start : 0;
    const std::string& asked = item.src ? *item.src : key;
    while (true) {
      json::object ask{{"k", asked}, {"h", item.h}, {"from", held}};
      // A part is never more than the serving side cuts. Not what is left of the entry's size: a file that
      // grew since its entry was made still comes whole, up to where that size ends the fetch.
      auto reply = co_await call_sync_peer(std::move(ask), peer, "/sync/file", std::nullopt, part_bytes);
      if (!reply) co_return fail(reply.error());
      std::uint64_t size = announced_size(reply->header("x-size"));
      std::string part = std::move(reply->body);
      auto appended = co_await on_sync_pool(sync, [&] { return append_part(file, part); });
      if (!appended) co_return fail(appended.error());
      if (!*appended) co_return fail(appended->error());
      held += part.size();
      if (part.empty() || held >= size || held >= item.size) break;
    }
  }

  auto placed = co_await on_sync_pool(sync, [&] { return place(*sync, key, item, file); });
  if (!placed) co_return fail(placed.error());
  co_return std::move(*placed);
}

WrittenInline write_inline_files(sync::Sync& sync, const std::vector<InlineFile>& files) {
  WrittenInline page{.out = std::vector<Result<>>(files.size()), .written = {}, .at = {}};
  auto& [out, written, at] = page;
  std::error_code made;
  fs::create_directories(sync.data_folder / "sync" / "parts", made);
  for (std::size_t from = 0; from < files.size(); from += flushed_together) {
    const std::size_t to = std::min(files.size(), from + flushed_together);
    std::vector<std::pair<std::size_t, int>> open;  // file, descriptor
    // Each part file is written on its own, on several threads at once.
    std::vector<int> written_fd(to - from, -1);
    in_parts(to - from, 32, [&](std::size_t a, std::size_t b) {
      for (std::size_t i = from + a; i < from + b; ++i) {
        if (made) {
          out[i] = fail(made.message());
          continue;
        }
        auto bytes = base64_decode(files[i].data);
        if (!bytes) {
          out[i] = fail("The file's inline content is not base64.");
          continue;
        }
        auto fd = write_part_whole(part_file(sync, files[i].key, files[i].item.h), *bytes);
        if (!fd) out[i] = fail(fd.error());
        else written_fd[i - from] = *fd;
      }
    });
    std::vector<int> fds;
    for (std::size_t i = from; i < to; ++i) {
      if (written_fd[i - from] < 0) continue;
      open.emplace_back(i, written_fd[i - from]);
      fds.push_back(written_fd[i - from]);
    }
    const std::vector<int> codes = tools::flush_together(fds, true);
    for (std::size_t k = 0; k < open.size(); ++k) {
      auto [i, fd] = open[k];
      int code = codes[k];
      ::close(fd);
      if (code != 0) {
        out[i] = fail(system_text(code));
        continue;
      }
      written.push_back({files[i].key, files[i].item, part_file(sync, files[i].key, files[i].item.h)});
      at.push_back(i);
    }
  }
  return page;
}

std::vector<Result<>> place_written_files(sync::Sync& sync, WrittenInline page) {
  auto placed = sync::install_fetched_files(sync, page.written);
  for (std::size_t k = 0; k < placed.size(); ++k) page.out[page.at[k]] = std::move(placed[k]);
  return std::move(page.out);
}

std::vector<Result<>> place_inline_files(sync::Sync& sync, const std::vector<InlineFile>& files) {
  return place_written_files(sync, write_inline_files(sync, files));
}

}  // namespace corvella::far
