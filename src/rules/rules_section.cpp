#include "rules/rules_section.h"

#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "util/safe.h"
#include "util/text.h"

namespace corvella::rules {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view heading = "## Rules saved by Corvella";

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

}  // namespace

std::optional<std::string> edited_rules_text(std::string_view text, const std::optional<std::string>& old,
                                             const std::optional<std::string>& now, bool* already) {
  if (already) *already = false;
  const bool crlf = text.find("\r\n") != std::string_view::npos;
  std::vector<std::string> lines;
  for (std::string_view rest = text; !rest.empty();) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }

  std::size_t start = 0;
  while (start < lines.size() && !is_heading(lines[start])) ++start;
  if (start == lines.size()) {
    if (old || !now) return std::nullopt;
    while (!lines.empty() && trim_white_space(lines.back()).empty()) lines.pop_back();
    if (!lines.empty()) lines.emplace_back();
    lines.emplace_back(heading);
    lines.push_back("- " + *now);
  } else {
    std::size_t end = start + 1;
    while (end < lines.size() && !lines[end].starts_with('#')) ++end;
    if (old) {
      std::size_t at = start + 1;
      while (at < end && rule_of(lines[at]) != std::optional<std::string_view>(*old)) ++at;
      if (at == end) return std::nullopt;
      if (now)
        lines[at] = "- " + *now;
      else
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      if (!now) return std::nullopt;
      std::size_t after = start;
      for (std::size_t i = start + 1; i < end; ++i) {
        if (rule_of(lines[i]) == std::optional<std::string_view>(*now)) {
          if (already) *already = true;
          return std::nullopt;
        }
        if (lines[i].starts_with("- ")) after = i;
      }
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(after + 1), "- " + *now);
    }
  }

  std::string out;
  const std::string_view eol = crlf ? "\r\n" : "\n";
  for (const auto& line : lines) {
    out += line;
    out += eol;
  }
  return out;
}

Result<bool> edit_rules_section(const fs::path& file, const std::optional<std::string>& old,
                                const std::optional<std::string>& now) {
  std::error_code ec;
  fs::path real = fs::canonical(file, ec);
  if (ec || !fs::is_regular_file(real, ec)) return false;
  tools::FileLock hold = tools::lock_file_path(real);
  std::ifstream in(real, std::ios::binary);
  if (!in) return false;
  std::ostringstream read;
  read << in.rdbuf();
  if (in.bad()) return false;
  std::string text = std::move(read).str();
  if (!is_valid_utf8(text)) return false;
  bool already = false;
  auto edited = edited_rules_text(text, old, now, &already);
  if (!edited) return already;
  if (auto written = tools::write_user_file_atomic(real, *edited); !written)
    return fail("Could not save the rule in " + file.filename().string() + ": " + written.error().text);
  return true;
}

}  // namespace corvella::rules
