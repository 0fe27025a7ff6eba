// What this computer answers a paired computer: a page of its changes, with the small files' bytes
// inline, and the bytes of one file from an offset.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "sync/chat_list.h"
#include "sync/names.h"
#include "sync/plan.h"
#include "sync/records.h"
#include "sync/sync.h"
#include "util/text.h"

namespace corvella::sync {

namespace {

constexpr std::uint64_t inline_limit = 65'536;
constexpr std::uint64_t part_limit = 4'194'304;
// A changes page as sent stays under this, as the asking computer takes no more; the rest of the
// page's room is left for its envelope.
constexpr std::size_t page_bytes = (16U << 20U) - 4096;

using Entry = std::pair<const std::string, Item>;

// Up to `most` bytes of the file from `from`, and its whole size; nothing when it cannot be read or is
// no regular file. Opened without waiting, as a pipe put where the file was would hold the open.
std::optional<FilePart> read_part(const std::filesystem::path& path, std::uint64_t from, std::uint64_t most) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<FilePart> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    FilePart part;
    part.size = static_cast<std::uint64_t>(st.st_size);
    auto at = static_cast<off_t>(std::min(from, part.size));
    std::size_t want = static_cast<std::size_t>(std::min(most, part.size - static_cast<std::uint64_t>(at)));
    part.bytes.resize(want);
    std::size_t got = 0;
    bool ok = true;
    while (got < want) {
      ssize_t n = ::pread(fd, part.bytes.data() + got, want - got, at + static_cast<off_t>(got));
      if (n == 0) break;  // shorter than it was a moment ago
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    part.bytes.resize(got);
    if (ok) out = std::move(part);
  }
  ::close(fd);
  return out;
}

// One entry of a changes page appended to `out`, `{"k", "it", "data"}` with "data" only for a small file
// whose bytes came along; false, with nothing appended, for a file entry that cannot travel. Caller holds
// index_lock.
bool append_element(std::string& out, Sync& sync, const Entry& entry) {
  const auto& [key, item] = entry;
  const bool file = key.starts_with("x/");
  if (file) {
    auto split = split_file_key(sync, key);
    if (!split || stays_local(split->second)) return false;
  }
  out += "{\"k\":";
  append_text(out, key);
  out += ",\"it\":";
  append_item(out, item, true);
  if (file && !item.gone && !item.away && item.size <= inline_limit) {
    if (auto path = plan_item(sync, key)) {
      // Read one byte past the limit: a file grown since it was recorded does not go inline.
      auto part = read_part(*path, 0, inline_limit + 1);
      if (part && part->bytes.size() == part->size && short_hash(part->bytes) == item.h) {
        out += ",\"data\":";
        append_text(out, base64_encode(part->bytes));
      }
    }
  }
  out += '}';
  return true;
}

}  // namespace

std::string serve_changes_text(Sync& sync, std::uint64_t since, std::uint64_t limit) {
  limit = std::clamp<std::uint64_t>(limit, 1, 1000);
  std::lock_guard hold(sync.index_lock);
  const Index& index = sync.index;
  // Only what the store holds: a number shown before it is durable could be given out again.
  auto shown = [&](auto it) { return it != index.by_seq.end() && it->first <= index.saved; };
  std::string out = "{\"items\":[";
  const std::size_t head = out.size();
  std::string element;
  std::uint64_t taken = 0;   // entries gone through, whether they travel or not
  std::uint64_t last = 0;    // the number of the last of them
  auto it = index.by_seq.upper_bound(since);
  for (; taken < limit && shown(it); ++it) {
    const auto& entry = *it->second;
    element.clear();
    if (append_element(element, sync, entry)) {
      const bool first = out.size() == head;
      // The comma between entries counts too.
      if (out.size() - head + element.size() + 1 > page_bytes && !first) break;
      if (!first) out += ',';
      out += element;
    }
    ++taken;
    last = it->first;
  }
  append_page_end(out, taken ? last : std::max(since, index.saved), shown(it));
  return out;
}

json::object serve_changes(Sync& sync, std::uint64_t since, std::uint64_t limit) {
  return json::parse(serve_changes_text(sync, since, limit)).as_object();
}

std::optional<FilePart> serve_file(Sync& sync, std::string_view key, std::string_view hash, std::uint64_t from) {
  std::optional<std::filesystem::path> path;
  {
    std::lock_guard hold(sync.index_lock);
    auto serves = [&](const std::string& k, const Item& item) {
      if (item.h != hash || item.gone || item.away || !k.starts_with("x/")) return false;
      path = plan_item(sync, k);
      return path.has_value();
    };
    auto exact = sync.index.items.find(key);
    if (exact == sync.index.items.end() || !serves(exact->first, exact->second)) {
      // The same content under another name serves as well.
      for (auto it = sync.index.items.lower_bound("x/"); it != sync.index.items.end() && it->first.starts_with("x/");
           ++it)
        if (serves(it->first, it->second)) break;
    }
  }
  if (!path) return std::nullopt;
  return read_part(*path, from, part_limit);
}

}  // namespace corvella::sync
