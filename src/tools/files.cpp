/*
 * Searches one file line by line, ignoring letter case, and adds numbered matches to a list that
 * the caller can carry from file to file. The result tells the caller whether to go on.
 */
#include "tools/files.h"

#include <algorithm>

#include "tools/readers.h"
#include "util/text.h"

namespace corvella::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t hit_limit = 100;
constexpr std::size_t hit_line_chars = 200;

}  // namespace

bool search_file_lines(std::string_view needle, std::vector<std::string>& hits, const fs::path& full,
                       std::string_view label) {
  auto text = read_text_file_checked({full, std::string(label)});
  // A file that can't be read as text doesn't end the search.
  if (!text) return true;
  const std::string_view all = *text;
  std::size_t number = 0;
  for (std::size_t start = 0; start < all.size(); ++number) {
    std::size_t end = std::min(all.find('\n', start), all.size());
    std::string_view line = all.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (lower_text(line).find(needle) == std::string::npos) continue;
    hits.push_back(std::string(label) + ":" + std::to_string(number + 1) + ": " +
                   std::string(first_chars(trim_white_space(line), hit_line_chars)));
    // The limit counts what earlier files added too; the closing note becomes entry 101.
    if (hits.size() >= hit_limit) {
      hits.emplace_back("(more matches not shown)");
      return false;
    }
  }
  return true;
}

}  // namespace corvella::tools
