#pragma once
// Brings one synced file's content from a paired computer: whole from its change's inline data, or in
// parts through "/sync/file", gathered in a part file under the data folder's "sync/parts", so that a
// transfer that breaks off goes on from where it stopped the next time the same content is fetched.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/sync.h"
#include "util/result.h"

namespace corvella::far {

// Checks the gathered bytes against the entry and puts them in place; the sync side's own by default.
using PlaceFetched = std::function<Result<>(sync::Sync&, std::string_view key, const sync::Item&,
                                            const std::filesystem::path& file)>;

// The whole file's size as a part's "x-size" gives it: decimal digits, one "+" allowed before them,
// within 64 bits; 0 for anything else.
std::uint64_t announced_size(std::optional<std::string_view> header);

// Where the bytes of `key` at content hash `hash` gather.
std::filesystem::path part_file(const sync::Sync& sync, std::string_view key, std::string_view hash);

// Fetches the content of the file entry `key` from `peer` and places it. With `data` (the base64 of
// the whole file) no request is made. Parts are asked for by the entry's `src` when it has one, from the
// bytes already held, until a part is empty or the held bytes reach the announced size or the entry's
// own size, whichever comes first: a file that keeps growing over there cannot hold the loop.
boost::asio::awaitable<Result<>> fetch_sync_file(std::optional<std::string> data, std::string key,
                                                 std::shared_ptr<sync::Sync> sync, sync::Peer peer,
                                                 sync::Item item,
                                                 PlaceFetched place = sync::install_fetched_file);

// A file whose whole content came in a changes page: the base64 of its bytes.
struct InlineFile {
  std::string key;
  sync::Item item;
  std::string data;
};

// A page's inline files in their part files on the disk, flushed, not yet in place: each file's outcome
// so far, in order, and the written ones with where their outcome goes.
struct WrittenInline {
  std::vector<Result<>> out;
  std::vector<sync::FetchedFile> written;
  std::vector<std::size_t> at;
};

// The two steps of place_inline_files, so that one page's files are placed while the next page's are
// written. A task for the blocking pool each.
WrittenInline write_inline_files(sync::Sync& sync, const std::vector<InlineFile>& files);
std::vector<Result<>> place_written_files(sync::Sync& sync, WrittenInline page);

// Writes the inline files of a page and puts them in place, all in one go for the blocking pool: each
// file's bytes on the disk, then one take of the index lock for the placing and one flush of each folder
// they went to. Each file's outcome, in order.
std::vector<Result<>> place_inline_files(sync::Sync& sync, const std::vector<InlineFile>& files);

}  // namespace corvella::far
