/*
 * Answers requests from a table of compressed files. An address is reduced to a path, decoded and
 * turned into candidate keys; the first whose entry decompresses is answered, with a content type
 * chosen from bytes and name. Nothing is cached: each answer owns fresh bytes, and an entry that
 * does not decompress counts as missing.
 */
#include "shell/assets.h"
#include "util/text.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace corvella::assets {
namespace {

std::optional<std::string> decompress(const Entry& entry) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::size_t in_left = entry.stored_size;
  const uint8_t* in = entry.stored;
  std::string out;
  for (;;) {
    // No output buffer of our own: the decoder's window is taken as it fills.
    std::size_t out_room = 0;
    // `in` and `in_left` move on with each call, so the loop resumes where it stopped. With no
    // output room the decoder keeps its output, and n = 0 asks BrotliDecoderTakeOutput for all it
    // has ready; the bytes are copied at once, as they are only valid until the next call.
    auto result = BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_room, nullptr, nullptr);
    std::size_t n = 0;
    const uint8_t* chunk = BrotliDecoderTakeOutput(state.get(), &n);
    out.append(reinterpret_cast<const char*>(chunk), n);
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // A stream cut short, a corrupt one or one with bytes after its end is not a file of ours.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || in_left != 0) return std::nullopt;
    return out;
  }
}

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "%41" gives 4 * 16 + 1 = 65, the letter A. Decoded text is not looked at again, so "%2541"
    // ends as "%41".
    const bool escape = text[i] == '%' && i + 2 < text.size();
    const int hi = escape ? hex_value(text[i + 1]) : -1;
    const int lo = escape ? hex_value(text[i + 2]) : -1;
    if (hi >= 0 && lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The path under the origin: an address with a scheme loses everything up to its authority's end.
std::string_view path_of(std::string_view address) {
  address = address.substr(0, address.find_first_of("?#"));
  std::size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos || address.find('/') < scheme_end) return address;
  std::size_t path_start = address.find('/', scheme_end + 3);
  return path_start == std::string_view::npos ? std::string_view() : address.substr(path_start);
}

std::string_view type_for(std::string_view path, std::string_view bytes) {
  // The PNG signature outranks the name, so PNG bytes under an .ico name are sent as PNG.
  if (bytes.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
  };
  std::string_view name = path.substr(path.find_last_of('/') + 1);
  // A dot at the start of the name begins no extension; "a.min.js" counts as ".js".
  std::size_t dot = name.find_last_of('.');
  if (dot != std::string_view::npos && dot > 0)
    for (auto [extension, type] : types)
      if (name.substr(dot) == extension) return type;
  return "text/html";
}

}  // namespace

std::optional<Asset> lookup_in(Table table, std::string_view address) {
  std::string_view raw = path_of(address);
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = lossy_utf8(percent_decode(raw));
  if (path.empty())
    path = "index.html";
  else if (path.starts_with('/'))
    path.erase(0, 1);
  std::ranges::replace(path, '\\', '/');

  // For "about" the keys tried are /about, /about.html, /about/index.html and at last /index.html.
  for (const std::string& key :
       {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
    auto entry = std::ranges::find(table, std::string_view(key), &Entry::key);
    if (entry == table.end()) continue;
    auto bytes = decompress(*entry);
    if (!bytes) continue;
    std::string type(type_for(path, *bytes));
    return Asset{std::move(*bytes), std::move(type), key.ends_with(".html")};
  }
  return std::nullopt;
}

std::optional<Asset> exact_in(Table table, std::string_view name) {
  const std::string key = "/" + std::string(name);
  // A missing file or one that does not decompress gives nothing here, never another file.
  auto entry = std::ranges::find(table, std::string_view(key), &Entry::key);
  if (entry == table.end()) return std::nullopt;
  auto bytes = decompress(*entry);
  if (!bytes) return std::nullopt;
  std::string type(type_for(name, *bytes));
  return Asset{std::move(*bytes), std::move(type), name.ends_with(".html")};
}

std::vector<std::string> keys() {
  std::vector<std::string> out;
  for (const Entry& entry : embedded()) out.emplace_back(entry.key);
  return out;
}

std::size_t stored_size() {
  std::size_t total = 0;
  for (const Entry& entry : embedded()) total += entry.stored_size;
  return total;
}

}  // namespace corvella::assets
