/*
 * Answers the agents' reading calls: a window of lines, a listing and a text search. Each tool
 * first checks its arguments and resolves its path in the chat's folder, then reports a status and
 * a finished step to the running answer, then returns text; a bad argument or path ends in an
 * error before any news goes out. The two walk functions know nothing of the running answer and
 * return an empty string when they find nothing, which the tools turn into a sentence.
 */
#include "tools/reading.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <vector>

#include "tools/confinement.h"
#include "tools/readers.h"
#include "tools/pane_tools.h"
#include "tools/readers.h"
#include "tools/search.h"

namespace corvella::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t window_lines = 2'000;
constexpr std::size_t window_bytes = 150'000;
constexpr std::size_t listed_limit = 800;

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// A line number argument: at least `least`, the fraction cut off, the largest value beyond the range.
std::optional<std::uint64_t> line_number_arg(const json::value& arguments, std::string_view key, std::uint64_t least) {
  // A missing key or a value that is no JSON number, such as the string "5", gives nothing, and
  // the caller keeps its default.
  if (!arguments.is_object()) return std::nullopt;
  const json::value* v = arguments.get_object().if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_int64()) {
    std::int64_t n = v->get_int64();
    return n < 0 ? least : std::max(static_cast<std::uint64_t>(n), least);
  }
  if (v->is_uint64()) return std::max(v->get_uint64(), least);
  if (v->is_double()) {
    double d = v->get_double();
    // Written as a negation so that NaN, which fails every comparison, also ends as `least`.
    if (!(d >= static_cast<double>(least))) return least;
    // This is 2 to the power 64, the first double beyond the range; casting it or anything larger
    // would be undefined. Below it the cast drops the fraction, so 3.9 gives 3.
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

std::string list_folder_files(const fs::path& start, std::string_view label) {
  std::vector<std::string> labels;
  walk_folder_files(start, label, [&](const WalkedFile& file) {
    labels.push_back(file.label);
    // Returning true goes on with the walk and false ends it. The note comes on top of the limit,
    // as a last line of its own.
    if (labels.size() < listed_limit) return true;
    labels.emplace_back("(more files not shown: list a smaller folder)");
    return false;
  });
  return join_lines(labels);
}

std::string search_folder_files(const fs::path& start, std::string_view label, std::string_view needle) {
  std::error_code ec;
  // With the error code a start that cannot be looked at does not throw but counts as no folder,
  // and so goes to the search of a single file.
  if (!fs::is_directory(start, ec)) {
    std::vector<std::string> hits;
    TextSearch(needle).search_path(start, label, hits);
    return join_lines(hits);
  }
  return join_lines(search_folder(start, label, needle));
}

ToolResult read_file(const json::value& arguments, const fs::path& folder, const hub::RunningTurn& turn,
                     hub::ToolState& tools) {
  auto path = json_str_arg(arguments, "path");
  if (!path) return tool_error_text("Give a path");
  auto file = resolve_in_folder(folder, *path, false);
  if (!file) return tool_error_text(std::move(file.error()));
  auto read = read_text_file_checked(*file);
  if (!read) return tool_error_text(std::move(read.error()));
  std::string text;
  text.reserve(read->size());
  // Drops a CR only in front of an LF: "a\r\nb\rc" becomes "a\nb\rc". The agent therefore sees
  // text that can differ from the bytes on disk.
  for (std::size_t i = 0; i < read->size(); ++i)
    if (!((*read)[i] == '\r' && i + 1 < read->size() && (*read)[i + 1] == '\n')) text += (*read)[i];
  report_status(turn, "Reading " + file->label);
  report_step(turn, tools, "read", file->label);

  // The views point into `text`, which must not change until `out` is built. Text that ends in LF
  // gives an empty last line, so "a\nb\n" counts as 3 lines, and an empty file as 1.
  std::vector<std::string_view> lines;
  for (std::size_t at = 0;;) {
    std::size_t lf = text.find('\n', at);
    if (lf == std::string::npos) {
      lines.push_back(std::string_view(text).substr(at));
      break;
    }
    lines.push_back(std::string_view(text).substr(at, lf - at));
    at = lf + 1;
  }
  const std::uint64_t n = lines.size();
  // The window runs from index `s` up to but not including `e`, counted from 0. "start" is at
  // least 1, so the subtraction cannot wrap, and a start beyond the file gives s == n and an empty
  // answer.
  std::uint64_t s = 0;
  if (auto start = line_number_arg(arguments, "start", 1)) s = std::min(*start - 1, n);
  std::uint64_t e = n;
  if (auto end = line_number_arg(arguments, "end", 0)) {
    std::uint64_t last = *end;
    if (last < std::min(s + 1, n)) last = s + 1;
    e = std::min(last, n);
  }
  if (e <= s) return ToolResult{false, ""};
  // The first line goes in whole whatever its length, so a line over the byte limit cannot leave
  // the agent stuck at the same start. For later lines the + 1 counts the LF.
  std::string out(lines[s]);
  std::uint64_t w = s + 1;
  while (w < e && w - s < window_lines && out.size() + 1 + lines[w].size() <= window_bytes) {
    out += '\n';
    out += lines[w];
    ++w;
  }
  // Compared with the whole file and not with the asked end: start 1 and end 20 of 100 lines also
  // brings the note, with start 21 to read on.
  if (w < n)
    out += "\n\n(This is lines " + std::to_string(s + 1) + " to " + std::to_string(w) + " of " + std::to_string(n) +
           ". Read on with start " + std::to_string(w + 1) + ".)";
  return ToolResult{false, std::move(out)};
}

ToolResult list_files(const json::value& arguments, const fs::path& folder, const hub::RunningTurn& turn,
                      hub::ToolState& tools) {
  auto start = resolve_in_folder(folder, json_str_arg(arguments, "path").value_or("."), false);
  if (!start) return tool_error_text(std::move(start.error()));
  report_status(turn, "Looking through the folder");
  report_step(turn, tools, "list", start->label.empty() ? "the whole folder" : start->label);
  std::string listing = list_folder_files(start->path, start->label);
  if (listing.empty()) return ToolResult{false, "No files here."};
  return ToolResult{false, std::move(listing)};
}

ToolResult search_files(const json::value& arguments, const fs::path& folder, const hub::RunningTurn& turn,
                        hub::ToolState& tools) {
  auto text = json_str_arg(arguments, "text");
  if (!text || trim_white_space(*text).empty()) return tool_error_text("Give the text to find");
  // The search wants a lower-case needle, while the step below shows the text as the agent wrote
  // it. Spaces at its ends stay part of the search.
  std::string needle = lower_text(*text);
  auto start = resolve_in_folder(folder, json_str_arg(arguments, "path").value_or("."), false);
  if (!start) return tool_error_text(std::move(start.error()));
  report_status(turn, "Searching the files");
  report_step(turn, tools, "find", *text);
  std::string hits = search_folder_files(start->path, start->label, needle);
  if (hits.empty()) return ToolResult{false, "No matches."};
  return ToolResult{false, std::move(hits)};
}

}  // namespace corvella::tools
