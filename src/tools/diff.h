#pragma once
// The line diff that an agent's file change is shown and reviewed with: the texts' lines, the rows of a
// longest-common-subsequence diff, the display rows (the changed rows with three rows of context and a
// "Line N" header per run) and the review text of a change. Pure functions; nothing here blocks or fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace corvella::tools {

// The lines of a text for the diff: none for an empty text; byte-order marks at the start dropped,
// CR LF read as LF, one line feed at the end dropped, empty pieces kept (a text of only a byte-order mark
// is one empty line).
std::vector<std::string> split_text_lines(std::string_view text);

// One row of a diff: kind ' ' (in both texts), '-' (only in the old one) or '+' (only in the new one).
struct DiffRow {
  char kind;
  std::string text;
};

// Common leading and trailing lines as ' ' rows around a longest-common-subsequence diff of the middle;
// a middle whose old × new line count exceeds 4,000,000 becomes all its '-' rows, then all its '+' rows.
// On a tie a '-' row comes before a '+' row.
std::vector<DiffRow> diff_rows(const std::vector<std::string>& old_lines,
                               const std::vector<std::string>& new_lines);

// What a change card shows. rows: each [kind, text], kind "@" (text "Line N", N counted in the old text),
// " ", "-" or "+"; empty when there are no rows at all. add and del count the '+' and '-' rows.
struct ChangeDiff {
  json::array rows;
  std::uint64_t add = 0, del = 0;
};

// The rows that lie at most three rows from a changed row, each run behind its "Line N" header.
ChangeDiff display_rows(const std::vector<DiffRow>& rows);

// The whole thing for a file change: none counts as an empty text.
ChangeDiff line_diff(std::optional<std::string_view> before, std::optional<std::string_view> after);

// The "+"/"-" rows of display rows as "kind text" lines joined by "\n" (what a reviewer reads).
std::string change_text(const json::array& rows);

}  // namespace corvella::tools
