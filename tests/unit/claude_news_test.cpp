/*
 * Checks how one JSON line from Claude becomes news about steps, and how a picture file becomes
 * base64 text. An assistant line's web searches each give a step with the query, and a user line's
 * tool results each give a finished step with links, under the id of the tool call. The news is
 * mostly compared as serialized text, so key order and the difference between null and an absent
 * key count.
 */
#include "engines/claude_news.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "test_support.h"
#include "tools/pictures.h"

using namespace corvella;
using namespace corvella::engines;
using corvella::test::TempDir;
using corvella::test::write_file;

namespace {

std::string news_of(const char* line) { return to_json(claude_line_news(parse_json(line).value())); }

// A user line whose one search result holds these pages, with one finished tool.
std::string user_line_with_pages(const std::string& pages) {
  // The pages go in as raw JSON, so the caller supplies the commas between them. The id t1 comes
  // back as the step's id.
  return R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1"}]},)"
         R"("tool_use_result":{"results":[{"content":[)" +
         pages + "]}]}}";
}

}  // namespace

// The tool name must match exactly: "websearch" and "Web Search" give nothing. A search without
// input still gives a step, with null as its text, and content that is a plain string gives no
// news.
TEST(ClaudeNews, WebSearchesOfAnAssistantLine) {
  struct Case {
    const char* line;
    const char* news;
  } cases[] = {
      {R"({"type":"assistant","message":{"content":[
          {"type":"tool_use","id":"a","name":"WebSearch","input":{"query":"gtk4 css"}},
          {"type":"tool_use","id":"b","name":"Read","input":{"file_path":"x"}},
          {"type":"text","text":"looking"},
          {"type":"tool_use","id":"c","name":"WebSearch","input":{"query":"boost json"}}]}})",
       R"([{"step":{"id":"a","kind":"web","text":"gtk4 css"}},{"step":{"id":"c","kind":"web","text":"boost json"}}])"},
      {R"({"type":"assistant","message":{"content":[
          {"type":"tool_use","id":"a","name":"websearch","input":{"query":"q"}},
          {"type":"tool_use","id":"b","name":"Web Search","input":{"query":"q"}}]}})",
       "[]"},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"a","name":"WebSearch"}]}})",
       R"([{"step":{"id":"a","kind":"web","text":null}}])"},
      {R"({"type":"assistant","message":{"content":"just text"}})", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(news_of(c.line), c.news) << c.line;
}

TEST(ClaudeNews, KeepsTheFirstEightWebPages) {
  std::string pages;
  for (int i = 1; i <= 12; ++i) {
    if (i > 1) pages += ",";
    pages +=
        R"({"title":"page )" + std::to_string(i) + R"(","url":"https://e.org/)" + std::to_string(i) + R"("})";
  }
  json::array news = claude_line_news(parse_json(user_line_with_pages(pages)).value());
  ASSERT_EQ(news.size(), 1u);
  // This is a reference into news, so news has to outlive it.
  const json::array& links = news[0].at("step").at("links").as_array();
  ASSERT_EQ(links.size(), 8u);
  EXPECT_EQ(to_json(links.front()), R"({"title":"page 1","url":"https://e.org/1"})");
  EXPECT_EQ(to_json(links.back()), R"({"title":"page 8","url":"https://e.org/8"})");
}

TEST(ClaudeNews, OnlyWebAddressesBecomeLinks) {
  // Of these seven entries only the last passes. The capital HTTP fails too, so the scheme's
  // letter case counts, and a missing title becomes null instead of dropping the link.
  std::string line = user_line_with_pages(
      R"({"title":"f","url":"ftp://x"},{"title":"none"},{"title":"n","url":42},"https://bare",)"
      R"({"title":"big","url":"HTTP://E.ORG"},{"title":"rel","url":"/docs"},{"url":"http://plain.org"})");
  EXPECT_EQ(news_of(line.c_str()),
            R"([{"step":{"id":"t1","done":true,"links":[{"title":null,"url":"http://plain.org"}]}}])");

  json::value flat =
      parse_json(R"([{"url":"ftp://x"},{"title":"a","url":"https://a"},{"title":"b","url":"https://b"}])")
          .value();
  // The limit counts accepted links, not entries looked at: the ftp entry is skipped and the first
  // https one still fits within 1.
  EXPECT_EQ(to_json(web_links_flat(flat, 1)), R"([{"title":"a","url":"https://a"}])");
  EXPECT_EQ(to_json(web_links_flat(parse_json(R"({"url":"https://a"})").value())), "[]");
}

// The line's type decides first: tool blocks in system or result lines give nothing. Pages without
// a tool_result block give nothing either, as there is no id to report them under.
TEST(ClaudeNews, FinishedStepsAndOtherLines) {
  struct Case {
    const char* line;
    const char* news;
  } cases[] = {
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"a"},
          {"type":"text","text":"x"},{"type":"tool_result","tool_use_id":"b"}]}})",
       R"([{"step":{"id":"a","done":true,"links":[]}},{"step":{"id":"b","done":true,"links":[]}}])"},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"x"}]},
          "tool_use_result":{"results":[{"content":[{"title":"t","url":"https://e.org"}]}]}})",
       "[]"},
      {R"({"type":"system","message":{"content":[{"type":"tool_result","tool_use_id":"a"}]}})", "[]"},
      {R"({"type":"result","message":{"content":[{"type":"tool_use","id":"a","name":"WebSearch"}]}})", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(news_of(c.line), c.news) << c.line;
}

TEST(ClaudeNews, PictureBase64) {
  TempDir t;
  write_file(t.path / "dot.png", "\x89PNG\r\n");
  // Six bytes are two full groups of three, hence eight characters and no padding.
  EXPECT_EQ(picture_base64(t.path / "dot.png"), "iVBORw0K");

  const std::string gone = "A picture in this chat is not there any more";
  std::filesystem::create_directory(t.path / "album");
  ASSERT_EQ(::mkfifo((t.path / "pipe").c_str(), 0600), 0);
  // Pictures came in at most 8,000,000 bytes; a file that grew past that since is not loaded.
  std::filesystem::resize_file((write_file(t.path / "largest.png", "\x89PNG"), t.path / "largest.png"), 8'000'000);
  // The file is written first because resize_file needs an existing one. This is one byte over the
  // limit.
  std::filesystem::resize_file((write_file(t.path / "huge.png", "\x89PNG"), t.path / "huge.png"), 8'000'001);
  auto largest = picture_base64(t.path / "largest.png");
  ASSERT_TRUE(largest);
  // 8,000,000 bytes make 2,666,667 groups of three, the last one padded, at four characters each.
  EXPECT_EQ(largest->size(), 10'666'668u);
  for (const char* name : {"missing.png", "album", "pipe", "huge.png"}) {
    // Opening a pipe that has no writer can block forever, so the call runs under a time limit.
    auto got = corvella::test::within_seconds([&] { return picture_base64(t.path / name); });
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), gone) << name;
  }
}
