#pragma once
// The event-stream reader of streamed HTTP bodies: bytes in as they arrive, JSON values of the
// completed "data:" lines out. One LineBuffer per stream.
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace corvella {

struct LineBuffer {
  std::string pending;  // the bytes after the last line feed: the unfinished last line
};

// The most an unfinished line may hold. A stream that sends more without a line feed is broken or
// hostile; growing without end would only exhaust memory.
inline constexpr std::size_t max_pending_line = 16u << 20;

// The JSON values, in order, of the "data:" lines that `bytes` completes. Lines that are not "data:"
// lines, and "data:" lines whose rest is not JSON (such as an end marker), are skipped. Fails when the
// unfinished line would pass max_pending_line; the buffer is then emptied.
Result<std::vector<json::value>> split_lines(LineBuffer& buffer, std::string_view bytes);

}  // namespace corvella
