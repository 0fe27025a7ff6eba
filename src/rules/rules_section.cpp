#include "rules/rules_section.h"

#include <cerrno>
#include <vector>

#include "rules/rules_file.h"
#include "util/safe.h"
#include "util/text.h"

namespace corvella::rules {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view heading = "## Rules saved by Corvella";

// An agent's instruction file is a few kilobytes; a longer one is left alone like an unreadable one.
constexpr std::uintmax_t agent_file_limit = 1'000'000;

bool is_heading(std::string_view line) {
  return line.starts_with(heading) && trim_white_space(line.substr(heading.size())).empty();
}

// A rule line, and its rule: "- " and something that is not white space.
std::optional<std::string_view> rule_of(std::string_view line) {
  if (!line.starts_with("- ")) return std::nullopt;
  std::string_view rule = trim_white_space(line.substr(2));
  if (rule.empty()) return std::nullopt;
  return rule;
}

// One line of the file and the line end it had: "\r\n", "\n", or none for a last line without one. Lines
// that are not changed go back with their own bytes.
struct Line {
  std::string text;
  std::string_view end;
};

// The line end a new line takes: that of the nearest line above `at` that has one, else the file's first,
// else "\n".
std::string_view end_near(const std::vector<Line>& lines, std::size_t at) {
  for (std::size_t i = std::min(at, lines.size()); i-- > 0;)
    if (!lines[i].end.empty()) return lines[i].end;
  for (const auto& line : lines)
    if (!line.end.empty()) return line.end;
  return "\n";
}

// Puts a new line right after line `after` (before the first line when `after` is none). A last line
// without a line end gets one, and the new line is then the one without.
void insert_after(std::vector<Line>& lines, std::optional<std::size_t> after, std::string text) {
  std::size_t at = after ? *after + 1 : 0;
  std::string_view end = end_near(lines, at);
  if (at == lines.size() && !lines.empty() && lines.back().end.empty()) {
    lines.back().end = end;
    end = {};
  }
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), Line{std::move(text), end});
}

}  // namespace

std::optional<std::string> edited_rules_text(std::string_view text, const std::optional<std::string>& old,
                                             const std::optional<std::string>& now, bool* already) {
  if (already) *already = false;
  std::vector<Line> lines;
  for (std::string_view rest = text; !rest.empty();) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    std::string_view line_end;
    if (end != std::string_view::npos) {
      line_end = line.ends_with('\r') ? "\r\n" : "\n";
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    lines.push_back({std::string(line), line_end});
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }

  std::size_t start = 0;
  while (start < lines.size() && !is_heading(lines[start].text)) ++start;
  if (start == lines.size()) {
    if (old || !now) return std::nullopt;
    // The section goes at the end, one empty line after the file's own text.
    if (!lines.empty() && !trim_white_space(lines.back().text).empty())
      insert_after(lines, lines.size() - 1, std::string());
    insert_after(lines, lines.empty() ? std::nullopt : std::optional(lines.size() - 1), std::string(heading));
    insert_after(lines, lines.size() - 1, "- " + *now);
  } else {
    std::size_t end = start + 1;
    while (end < lines.size() && !lines[end].text.starts_with('#')) ++end;
    if (old) {
      std::size_t at = start + 1;
      while (at < end && rule_of(lines[at].text) != std::optional<std::string_view>(*old)) ++at;
      if (at == end) return std::nullopt;
      if (now) {
        lines[at].text = "- " + *now;
      } else {
        // The line before takes over a missing line end, so a file without a last line end stays so.
        if (at + 1 == lines.size() && lines[at].end.empty() && at > 0) lines[at - 1].end = {};
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
      }
    } else {
      if (!now) return std::nullopt;
      std::size_t after = start;
      for (std::size_t i = start + 1; i < end; ++i) {
        if (rule_of(lines[i].text) == std::optional<std::string_view>(*now)) {
          if (already) *already = true;
          return std::nullopt;
        }
        if (lines[i].text.starts_with("- ")) after = i;
      }
      insert_after(lines, after, "- " + *now);
    }
  }

  std::string out;
  out.reserve(text.size() + (now ? now->size() : 0) + heading.size() + 8);
  for (const auto& line : lines) {
    out += line.text;
    out += line.end;
  }
  return out;
}

Result<bool> edit_rules_section(const fs::path& file, const std::optional<std::string>& old,
                                const std::optional<std::string>& now) {
  const std::string name = file.filename().string();
  // Beneath the folder, by descriptor: a file (or a link) that leads out of the folder is never read or
  // written, so a cloned repository cannot send the edit to a file elsewhere.
  auto folder = open_rules_folder(file.parent_path());
  if (!folder) return false;
  auto entry = folder->entry({name}, false);
  if (!entry) {
    if (entry.error() == EXDEV)
      return fail("Could not save the rule in " + name + ": it is a link that leads out of the folder");
    return false;
  }
  tools::FileLock hold = tools::lock_file_path(entry->path());
  auto read = entry->read(agent_file_limit);
  if (!read || !is_valid_utf8(*read)) return false;
  bool already = false;
  auto edited = edited_rules_text(*read, old, now, &already);
  if (!edited) return already;
  if (auto written = entry->write(*edited); !written)
    return fail("Could not save the rule in " + name + ": " + written.error().text);
  return true;
}

}  // namespace corvella::rules
