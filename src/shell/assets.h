#pragma once
// The asset table: every file of ui/, compressed into the program when it is built, so that no file on
// disk is needed to show a window. The shell serves it under corvella://localhost/ and the phone
// remote's server reads it through the same lookup.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvella::assets {

// One file: its key ("/" and the file name) and its bytes as one brotli stream.
struct Entry {
  std::string_view key;
  const unsigned char* stored;
  std::size_t stored_size;
};
using Table = std::span<const Entry>;

// The table compiled into the program (generated from ui/ by tools/embed_assets).
Table embedded();

struct Asset {
  std::string bytes;
  std::string content_type;
  bool html;  // the answer must carry the page security policy as its Content-Security-Policy header
};

// Finds what to answer for a requested address: a whole address of our origin or a bare path, with
// any query or fragment. An address that names no file gets the main page, so with "/index.html" in
// the table there is always an answer. Each call decompresses afresh into its own buffer, so any
// thread may call it at any time.
std::optional<Asset> lookup_in(Table table, std::string_view address);
inline std::optional<Asset> lookup(std::string_view address) { return lookup_in(embedded(), address); }

// The file of exactly that name (no leading "/", no decoding, no fallback), or nothing.
std::optional<Asset> exact_in(Table table, std::string_view name);
inline std::optional<Asset> exact(std::string_view name) { return exact_in(embedded(), name); }

std::vector<std::string> keys();
// The table's size as stored (compressed), all entries together.
std::size_t stored_size();

}  // namespace corvella::assets
