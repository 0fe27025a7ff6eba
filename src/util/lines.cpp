#include "util/lines.h"

namespace corvella {

namespace {

void take_data_line(std::string_view line, std::vector<json::value>& out) {
  if (line.size() < 5 || !line.starts_with("data:")) return;
  line.remove_prefix(5);
  // Leading blanks are allowed before the value; the parser already allows them after it.
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r' || line.front() == '\n'))
    line.remove_prefix(1);
  boost::system::error_code ec;
  json::value v = json::parse(line, ec);
  if (!ec) out.push_back(std::move(v));
}

}  // namespace

Result<std::vector<json::value>> split_lines(LineBuffer& buffer, std::string_view bytes) {
  std::vector<json::value> out;
  std::string& pending = buffer.pending;
  // Scan the new bytes only; the pending line is known to hold no line feed.
  std::size_t start = 0;
  for (std::size_t nl; (nl = bytes.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    std::string_view piece = bytes.substr(start, nl + 1 - start);
    if (pending.empty()) {
      take_data_line(piece, out);
    } else {
      pending.append(piece);
      take_data_line(pending, out);
      pending.clear();
    }
  }
  std::string_view rest = bytes.substr(start);
  if (pending.size() + rest.size() > max_pending_line) {
    pending.clear();
    pending.shrink_to_fit();
    return fail("The answer stream sent a line longer than 16 MB, so it was stopped.");
  }
  pending.append(rest);
  return out;
}

}  // namespace corvella
