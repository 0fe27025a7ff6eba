#include "tools/diff.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace corvella;
using tools::DiffRow;
using tools::line_diff;
using tools::split_text_lines;

namespace {

using Lines = std::vector<std::string>;

// "L1" .. "Ln", one per line, each line ended by LF.
std::string numbered_text(int n) {
  std::string text;
  for (int k = 1; k <= n; ++k) text += "L" + std::to_string(k) + "\n";
  return text;
}

// Display rows as "kind+text" strings, so a whole diff compares in one expectation.
Lines flat(const json::array& rows) {
  Lines out;
  for (const auto& row : rows) {
    const auto& pair = row.as_array();
    EXPECT_EQ(pair.size(), 2u);
    out.push_back(std::string(pair[0].as_string()) + std::string(pair[1].as_string()));
  }
  return out;
}

Lines flat(const std::vector<DiffRow>& rows) {
  Lines out;
  for (const auto& row : rows) out.push_back(row.kind + row.text);
  return out;
}

Lines headers(const json::array& rows) {
  Lines out;
  for (const auto& line : flat(rows))
    if (line.starts_with("@")) out.push_back(line);
  return out;
}

TEST(SplitTextLines, Cases) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string text;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"\n", {""}},
      {"a\n\nb", {"a", "", "b"}},
      {bom, {""}},
      {bom + bom + "a\n", {"a"}},
      {"a\n" + bom + "b", {"a", bom + "b"}},  // only marks at the very start go
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\n\r\n", {"a", ""}},
      {"a\rb\r", {"a\rb\r"}},  // a lone carriage return is not a line end
  };
  for (const auto& c : cases) EXPECT_EQ(split_text_lines(c.text), c.lines) << "text: " << c.text;
}

TEST(DiffRows, KeepsCommonLinesAndPutsRemovalsFirstOnATie) {
  EXPECT_EQ(flat(tools::diff_rows({"a"}, {"b"})), (Lines{"-a", "+b"}));
  // b and c swap: either could stay; the tie keeps the walk on the old side first.
  EXPECT_EQ(flat(tools::diff_rows({"a", "b", "c", "d"}, {"a", "c", "b", "d"})),
            (Lines{" a", "-b", " c", "+b", " d"}));
  EXPECT_EQ(flat(tools::diff_rows({"x", "a", "y", "b", "z"}, {"a", "q", "b"})),
            (Lines{"-x", " a", "-y", "+q", " b", "-z"}));
  EXPECT_EQ(flat(tools::diff_rows({"a", "a"}, {"a", "a", "a"})), (Lines{" a", " a", "+a"}));
  EXPECT_TRUE(tools::diff_rows({}, {}).empty());
}

TEST(LineDiff, OneChangedLineShowsThreeRowsOfContextEachSide) {
  std::string before = numbered_text(20);
  std::string after = before;
  after.replace(after.find("L10\n"), 3, "ten");
  auto diff = line_diff(before, after);
  EXPECT_EQ(flat(diff.rows), (Lines{"@Line 7", " L7", " L8", " L9", "-L10", "+ten", " L11", " L12", " L13"}));
  EXPECT_EQ(diff.add, 1u);
  EXPECT_EQ(diff.del, 1u);
}

TEST(LineDiff, ChangesCloseTogetherShareOneHeader) {
  struct Case {
    int unchanged_between;
    Lines headers;
  } cases[] = {
      {6, {"@Line 2"}},
      {7, {"@Line 2", "@Line 10"}},
  };
  for (const auto& c : cases) {
    Lines old_lines = split_text_lines(numbered_text(30));
    Lines new_lines = old_lines;
    new_lines[4] = "first";
    new_lines[4 + c.unchanged_between + 1] = "second";
    auto diff = tools::display_rows(tools::diff_rows(old_lines, new_lines));
    EXPECT_EQ(headers(diff.rows), c.headers) << c.unchanged_between << " lines between";
    EXPECT_EQ(diff.add, 2u);
    EXPECT_EQ(diff.del, 2u);
  }
}

TEST(LineDiff, HeadersCountLinesOfTheOldText) {
  // Line 3 becomes two lines and line 15 changes: the second header must not count the added lines.
  std::string before = numbered_text(30);
  std::string after = before;
  after.replace(after.find("L15\n"), 3, "Z");
  after.replace(after.find("L3\n"), 2, "X\nY");
  auto diff = line_diff(before, after);
  EXPECT_EQ(flat(diff.rows),
            (Lines{"@Line 1", " L1", " L2", "-L3", "+X", "+Y", " L4", " L5", " L6", "@Line 12", " L12",
                   " L13", " L14", "-L15", "+Z", " L16", " L17", " L18"}));
  EXPECT_EQ(diff.add, 3u);
  EXPECT_EQ(diff.del, 2u);
}

TEST(LineDiff, CreateAndDelete) {
  auto created = line_diff(std::nullopt, "one\ntwo\n");
  EXPECT_EQ(flat(created.rows), (Lines{"@Line 1", "+one", "+two"}));
  EXPECT_EQ(created.add, 2u);
  EXPECT_EQ(created.del, 0u);

  auto deleted = line_diff(numbered_text(10), std::nullopt);
  ASSERT_EQ(deleted.rows.size(), 11u);
  EXPECT_EQ(flat(deleted.rows).front(), "@Line 1");
  for (const auto& line : flat(deleted.rows)) {
    if (!line.starts_with("@")) {
      EXPECT_EQ(line[0], '-') << line;
    }
  }
  EXPECT_EQ(deleted.add, 0u);
  EXPECT_EQ(deleted.del, 10u);

  // A created file holding only a byte-order mark is one empty line.
  EXPECT_EQ(flat(line_diff(std::nullopt, "\xEF\xBB\xBF").rows), (Lines{"@Line 1", "+"}));
}

TEST(LineDiff, NothingToShow) {
  for (auto [before, after] : {std::pair<std::optional<std::string_view>, std::optional<std::string_view>>{
                                   std::nullopt, std::nullopt},
                               {"", std::nullopt},
                               {"same\ntext\n", "same\ntext\n"},
                               {"same\r\ntext", "\xEF\xBB\xBFsame\ntext\n"}}) {
    auto diff = line_diff(before, after);
    EXPECT_TRUE(diff.rows.empty()) << to_json(diff.rows);
    EXPECT_EQ(diff.add + diff.del, 0u);
  }
}

TEST(LineDiff, WindowsLineEndsAndByteOrderMarkNeverShow) {
  auto diff = line_diff("\xEF\xBB\xBFone\r\ntwo\r\nthree\r\n", "\xEF\xBB\xBFone\r\nTWO\r\nthree\r\n");
  EXPECT_EQ(flat(diff.rows), (Lines{"@Line 1", " one", "-two", "+TWO", " three"}));
}

TEST(LineDiff, LargeMiddlesFallBackToRemovalsThenAdditions) {
  // Middles that differ in their first and last line but share every line between: the table finds the
  // shared lines up to 4,000,000 cells (a × b), and beyond it every old line goes before every new one.
  auto middles = [](int n) {
    Lines old_lines{"old first"}, new_lines{"new first"};
    for (int k = 0; k < n - 2; ++k) {
      old_lines.push_back("same " + std::to_string(k));
      new_lines.push_back("same " + std::to_string(k));
    }
    old_lines.push_back("old last");
    new_lines.push_back("new last");
    return std::pair{old_lines, new_lines};
  };
  {
    auto [old_lines, new_lines] = middles(2000);  // 2,000 × 2,000 is exactly the limit
    auto rows = tools::diff_rows(old_lines, new_lines);
    ASSERT_EQ(rows.size(), 2002u);
    EXPECT_EQ(flat(rows)[0], "-old first");
    EXPECT_EQ(flat(rows)[1], "+new first");
    EXPECT_EQ(flat(rows)[2], " same 0");
  }
  {
    auto [old_lines, new_lines] = middles(2001);
    auto rows = tools::diff_rows(old_lines, new_lines);
    ASSERT_EQ(rows.size(), 4002u);
    for (std::size_t k = 0; k < rows.size(); ++k) EXPECT_EQ(rows[k].kind, k < 2001 ? '-' : '+') << k;
    EXPECT_EQ(rows[0].text, "old first");
    EXPECT_EQ(rows[2000].text, "old last");
    EXPECT_EQ(rows[2001].text, "new first");
    EXPECT_EQ(rows[4001].text, "new last");
  }
  {
    // The common lines around the middle stay context and do not count toward the limit.
    auto [old_lines, new_lines] = middles(2000);
    for (auto* lines : {&old_lines, &new_lines}) {
      lines->insert(lines->begin(), "top");
      lines->push_back("bottom");
    }
    auto rows = tools::diff_rows(old_lines, new_lines);
    ASSERT_EQ(rows.size(), 2004u);
    EXPECT_EQ(flat(rows).front(), " top");
    EXPECT_EQ(flat(rows).back(), " bottom");
  }
}

TEST(ChangeText, OnlyAddedAndRemovedRows) {
  std::string before = numbered_text(20);
  std::string after = before;
  after.replace(after.find("L10\n"), 3, "ten\neleven");
  EXPECT_EQ(tools::change_text(line_diff(before, after).rows), "- L10\n+ ten\n+ eleven");
  EXPECT_EQ(tools::change_text(line_diff(std::nullopt, "\n").rows), "+ ");
  EXPECT_EQ(tools::change_text(json::array{}), "");
}

}  // namespace
