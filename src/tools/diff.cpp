/*
 * Turns two texts into the rows of a change card. The old and new text are cut into lines, equal
 * lines at both ends are set aside, and the middle is compared through a table of
 * common-subsequence lengths. The full row list then shrinks to the changes and their
 * surroundings, each run headed by its place in the old text. No state outlives a call, and the
 * review text is built from the finished display rows.
 */
#include "tools/diff.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace corvella::tools {

namespace {

// A table at this limit, such as 2000 × 2000 lines, takes about 16 MB at four bytes a cell.
constexpr std::uint64_t max_table_cells = 4'000'000;  // a × b of the middle; beyond it no table
constexpr std::size_t context_rows = 3;

// Each distinct line of the middles gets a number, so the table compares numbers instead of strings.
struct LineIds {
  std::vector<std::uint32_t> old_ids, new_ids;
};

LineIds number_lines(const std::vector<std::string>& old_lines, std::size_t old_from, std::size_t a,
                     const std::vector<std::string>& new_lines, std::size_t new_from, std::size_t b) {
  // The keys are views into the callers' line vectors, which outlive this map, so no line is
  // copied.
  std::unordered_map<std::string_view, std::uint32_t> ids;
  ids.reserve(a + b);
  auto id_of = [&](const std::string& line) {
    // An unseen line gets the map's size before insertion as its number, and a known one keeps its
    // own: x, y, x become 0, 1, 0. Both texts share the map, so equal numbers mean equal lines.
    return ids.try_emplace(line, static_cast<std::uint32_t>(ids.size())).first->second;
  };
  LineIds out;
  out.old_ids.reserve(a);
  out.new_ids.reserve(b);
  for (std::size_t i = 0; i < a; ++i) out.old_ids.push_back(id_of(old_lines[old_from + i]));
  for (std::size_t j = 0; j < b; ++j) out.new_ids.push_back(id_of(new_lines[new_from + j]));
  return out;
}

json::array display_row(std::string_view kind, std::string_view text) { return json::array{kind, text}; }

}  // namespace

std::vector<std::string> split_text_lines(std::string_view text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.starts_with(bom)) text.remove_prefix(bom.size());

  std::string joined;
  joined.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a carriage return right before a line feed is dropped; a lone one stays part of its
    // line.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    joined += text[i];
  }
  std::string_view rest = joined;
  if (rest.ends_with('\n')) rest.remove_suffix(1);

  // The last piece has no line feed after it and ends the loop, so "a\n\nb" gives "a", "" and "b".
  for (;;) {
    std::size_t end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<DiffRow> diff_rows(const std::vector<std::string>& old_lines,
                               const std::vector<std::string>& new_lines) {
  std::size_t p = 0;
  while (p < old_lines.size() && p < new_lines.size() && old_lines[p] == new_lines[p]) ++p;
  std::size_t s = 0;
  // The suffix may use only what the prefix left over. With old [x] and new [x, x] the prefix
  // takes one line, s stays 0, and the second x comes out as added.
  while (s < old_lines.size() - p && s < new_lines.size() - p &&
         old_lines[old_lines.size() - 1 - s] == new_lines[new_lines.size() - 1 - s])
    ++s;
  const std::size_t a = old_lines.size() - p - s;
  const std::size_t b = new_lines.size() - p - s;

  std::vector<DiffRow> rows;
  rows.reserve(p + a + b + s);
  for (std::size_t k = 0; k < p; ++k) rows.push_back({' ', old_lines[k]});

  // The product is taken in 64 bits, before any table is allocated.
  if (static_cast<std::uint64_t>(a) * b > max_table_cells) {
    for (std::size_t i = 0; i < a; ++i) rows.push_back({'-', old_lines[p + i]});
    for (std::size_t j = 0; j < b; ++j) rows.push_back({'+', new_lines[p + j]});
  } else {
    LineIds ids = number_lines(old_lines, p, a, new_lines, p, b);
    const auto& x = ids.old_ids;
    const auto& y = ids.new_ids;
    // L[i][j]: the longest common subsequence of x from i on and y from j on; row a and column b are 0.
    const std::size_t w = b + 1;
    std::vector<std::uint32_t> table((a + 1) * w, 0);
    auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return table[i * w + j]; };
    // Filled from the end backwards, because each cell reads the row below and the cell to its
    // right.
    for (std::size_t i = a; i-- > 0;)
      for (std::size_t j = b; j-- > 0;)
        at(i, j) = x[i] == y[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));

    std::size_t i = 0, j = 0;
    // Walks forward from the top left cell towards the larger remaining length. Old [a], new [b]
    // compares 0 with 0, so "-a" comes first; once one side is used up, the other's rows follow.
    while (i < a || j < b) {
      if (i < a && j < b && x[i] == y[j]) {
        rows.push_back({' ', old_lines[p + i]});
        ++i;
        ++j;
      } else if (i == a || (j < b && at(i + 1, j) < at(i, j + 1))) {
        rows.push_back({'+', new_lines[p + j]});
        ++j;
      } else {
        rows.push_back({'-', old_lines[p + i]});
        ++i;
      }
    }
  }

  for (std::size_t k = old_lines.size() - s; k < old_lines.size(); ++k) rows.push_back({' ', old_lines[k]});
  return rows;
}

ChangeDiff display_rows(const std::vector<DiffRow>& rows) {
  ChangeDiff out;
  const std::size_t n = rows.size();
  std::vector<bool> shown(n, false);
  for (std::size_t k = 0; k < n; ++k) {
    if (rows[k].kind == ' ') continue;
    if (rows[k].kind == '+') ++out.add;
    if (rows[k].kind == '-') ++out.del;
    std::size_t from = k > context_rows ? k - context_rows : 0;
    // One past the last row to show: a change at row 10 of a long list marks rows 7 to 13. A
    // second change at row 17 marks 14 to 20 and joins the same run, while one at row 18 starts a
    // new run.
    std::size_t to = std::min(n, k + context_rows + 1);
    for (std::size_t m = from; m < to; ++m) shown[m] = true;
  }

  std::uint64_t line = 1;  // the row's line in the old text
  bool in_run = false;
  for (std::size_t k = 0; k < n; ++k) {
    if (shown[k]) {
      if (!in_run) out.rows.push_back(display_row("@", "Line " + std::to_string(line)));
      out.rows.push_back(display_row(std::string_view(&rows[k].kind, 1), rows[k].text));
    }
    in_run = shown[k];
    // Added rows do not exist in the old text, so they leave the count alone.
    if (rows[k].kind != '+') ++line;
  }
  return out;
}

ChangeDiff line_diff(std::optional<std::string_view> before, std::optional<std::string_view> after) {
  return display_rows(diff_rows(split_text_lines(before.value_or("")), split_text_lines(after.value_or(""))));
}

std::string change_text(const json::array& rows) {
  std::string text;
  for (const json::value& row : rows) {
    const json::array* pair = row.if_array();
    // Rows of another shape are skipped, as are headers and context below.
    if (!pair || pair->size() != 2 || !(*pair)[0].is_string() || !(*pair)[1].is_string()) continue;
    std::string_view kind = (*pair)[0].get_string();
    if (kind != "+" && kind != "-") continue;
    if (!text.empty()) text += '\n';
    text.append(kind).append(" ").append(std::string_view((*pair)[1].get_string()));
  }
  return text;
}

}  // namespace corvella::tools
