/*
 * Feeds tables of reply texts to the readers of screen/replies.h and compares the command line,
 * the spoken words or the point they return. The flag passed to pick_command_line and say_text
 * tells whether the reply is complete, which decides if a last line without a newline may count.
 * The last test drives next_command_line, which keeps its place in a ReplyLines object between
 * calls.
 */
#include "screen/replies.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

using namespace corvella::screen;

namespace {

using Text = std::optional<std::string>;

struct Reply {
  std::string text;
  Text streaming;  // pick_command_line while the reply streams
  Text final;      // pick_command_line once it is complete
  Text early;      // early_command_line
};

// An open last line may still grow: "move 10 20" could become "move 10 200", so it yields nothing
// early, while a click whose label has its closing quote does. A label ending in an escaped quote
// is not closed yet.
TEST(Replies, TheLineToRun) {
  const std::vector<Reply> replies = {
      {"say \"Saving it\"\nclick 10 20 \"Save\"\n", "click 10 20 \"Save\"", "click 10 20 \"Save\"",
       "click 10 20 \"Save\""},
      {"say \"Saving it\"", std::nullopt, "say \"Saving it\"", std::nullopt},
      {"say \"Saving it\"\n", std::nullopt, "say \"Saving it\"", std::nullopt},
      {"click 10 20 \"Sa", std::nullopt, std::nullopt, std::nullopt},
      {"click 10 20 \"Save\"", std::nullopt, "click 10 20 \"Save\"", "click 10 20 \"Save\""},
      {"  double 1 2 \"File\"  ", std::nullopt, "double 1 2 \"File\"", "double 1 2 \"File\""},
      {"click 10 20 \"a\\\"", std::nullopt, "click 10 20 \"a\\\"", std::nullopt},
      {"point 10 20 \"here\"", std::nullopt, "point 10 20 \"here\"", std::nullopt},
      {"move 10 20", std::nullopt, "move 10 20", std::nullopt},
      {"move 10 20\n", "move 10 20", "move 10 20", "move 10 20"},
      {"I will click it.\nclick 100\n", std::nullopt, std::nullopt, std::nullopt},
      {"```\nclick 1 2\n```\n", "click 1 2", "click 1 2", "click 1 2"},
      {"- 1. `press ctrl+s`\r\n", "- 1. `press ctrl+s`", "- 1. `press ctrl+s`", "- 1. `press ctrl+s`"},
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& r : replies) {
    EXPECT_EQ(pick_command_line(r.text, false), r.streaming) << r.text;
    EXPECT_EQ(pick_command_line(r.text, true), r.final) << r.text;
    EXPECT_EQ(early_command_line(r.text), r.early) << r.text;
  }
}

TEST(Replies, TheWordsToSay) {
  // An unclosed quote gives no words even in a final reply, and a blank say is passed over for the
  // next one. Spaces at the edge of the words are trimmed.
  const std::vector<std::tuple<std::string, Text, Text>> replies = {
      // reply, while streaming, once final
      {"say \"Saving it\"\nclick 10 20 \"Save\"", "Saving it", "Saving it"},
      {"click 10 20 \"Save\"\nsay \"Saving it\"", "Saving it", "Saving it"},
      {"click 1 2\nsay \"Saving i", std::nullopt, std::nullopt},
      {"click 1 2\nsay \"Saving it \"", std::nullopt, "Saving it"},
      {"click 1 2\nsay \"a \\\"b\"", std::nullopt, "a \"b"},
      {"click 1 2\nsay \"\u00e9t\u00e9\"", "\u00e9t\u00e9", "\u00e9t\u00e9"},
      {"say \"   \"\nsay \"real\"\n", "real", "real"},
      {"Say it out loud\n", std::nullopt, std::nullopt},
      {"click 1 2\n", std::nullopt, std::nullopt},
  };
  for (const auto& [text, streaming, final] : replies) {
    EXPECT_EQ(say_text(text, false), streaming) << text;
    EXPECT_EQ(say_text(text, true), final) << text;
  }
}

// Just click, double and move yield a point here; point, drag and scroll give none although their
// numbers are valid.
TEST(Replies, PointsOfLines) {
  using Point = std::optional<std::pair<std::int32_t, std::int32_t>>;
  const std::vector<std::pair<std::string, Point>> lines = {
      {"click 5 6 \"OK\"", Point{{5, 6}}},
      {"double 7 8", Point{{7, 8}}},
      {"move 1 2", Point{{1, 2}}},
      {"point 1 2", std::nullopt},
      {"drag 1 2 3 4", std::nullopt},
      {"scroll 1 2 3 4", std::nullopt},
      {"click 5", std::nullopt},
      {"", std::nullopt},
      {"hello", std::nullopt},
  };
  for (const auto& [line, point] : lines) EXPECT_EQ(line_point(line), point) << line;
}

TEST(Replies, EveryValidLineInOrder) {
  // Prose, the fence and the one-number click are skipped, and the last line counts without a
  // newline.
  ReplyLines lines("First I look.\nclick 1 2\nclick 5\n```\n  say \"done soon\"  \n\nwait 10");
  std::vector<std::string> got;
  while (auto line = next_command_line(lines)) got.push_back(*line);
  EXPECT_EQ(got, (std::vector<std::string>{"click 1 2", "say \"done soon\"", "wait 10"}));
  // Asking again after the end stays empty.
  EXPECT_FALSE(next_command_line(lines));
}

}  // namespace
