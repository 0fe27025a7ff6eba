#include <gtest/gtest.h>

#include "api/requests.h"
#include "core/chat_text.h"
#include "test_support.h"

using namespace corvella;
using engines::Attached;
using engines::Message;
using engines::Pick;

namespace {

Message said(std::string role, std::size_t bytes, char fill = 'x') { return Message{std::move(role), std::string(bytes, fill)}; }

std::string roles_of(const json::array& entries) {
  std::string out;
  for (const auto& e : entries) out += std::string(text_member(e, "role").value_or("?")) + " ";
  return out;
}

}  // namespace

TEST(HistoryWindow, TheNewestAlwaysAndEarlierOnesWhileTheSumFits) {
  struct Case {
    std::vector<std::size_t> sizes;  // oldest first
    std::size_t first;
  } cases[] = {
      {{200'000}, 0},
      {{10, 200'000}, 1},
      {{100'000, 40'000, 20'000}, 1},
      {{100'000, 30'000, 20'000}, 0},  // exactly 150,000 fits
      {{5, 150'000, 1}, 2},
      {{}, 0},
  };
  for (const auto& c : cases) {
    std::vector<Message> chat;
    for (auto n : c.sizes) chat.push_back(said("user", n));
    EXPECT_EQ(api::history_window(chat), c.first) << chat.size();
  }
  // An attached text counts; pictures and the file's frame lines do not.
  std::vector<Message> chat{said("user", 100'000), said("assistant", 10), said("user", 10)};
  chat[1].files.push_back(Attached{"a.txt", std::string(49'980, 'y')});
  chat[2].files.push_back(Attached{"p.png", std::nullopt, "image/png", "/nowhere.png"});
  EXPECT_EQ(api::history_window(chat), 0u);
  chat[1].files[0].text->push_back('y');
  EXPECT_EQ(api::history_window(chat), 1u);
}

TEST(MessageText, FilesThenPicturesThenTheMadeNote) {
  Message m{"user", "Look"};
  m.files = {Attached{"p.png", std::nullopt, "image/png", "/x/p.png"}, Attached{"a.txt", "A"}, Attached{"b.md", "B"}};
  EXPECT_EQ(api::message_text(m),
            "Look\n\n--- File: a.txt ---\nA\n--- End of a.txt ---\n\n--- File: b.md ---\nB\n--- End of b.md ---"
            "\n[Picture attached: p.png]");
  Message answer{"assistant", "Here"};
  answer.made = {Attached{"1.png", std::nullopt, "image/png", "/x/1.png"}, Attached{"2.png", std::nullopt, "image/png", "/x/2.png"}};
  EXPECT_EQ(api::message_text(answer), "Here\n[This answer made 2 picture(s), attached]");
}

TEST(ChatAsText, SaysWhenTheOldestPartIsLeftOut) {
  std::vector<Message> chat{said("user", 100'000, 'a'), said("assistant", 40'000, 'b'), said("user", 20'000, 'c')};
  chat[1].who = "GPT-5";
  auto cut = api::chat_as_text(chat);
  EXPECT_TRUE(cut.text.starts_with("The chat so far (the oldest part is left out because it is long):\n\nGPT-5: bbb"));
  EXPECT_EQ(cut.text.find("aaaa"), std::string::npos);
  chat[1].text.resize(30'000);
  auto whole = api::chat_as_text(chat);
  EXPECT_TRUE(whole.text.starts_with("The chat so far:\n\nUser: aaa"));
  EXPECT_TRUE(whole.text.ends_with("\n\nThe user's new message, answer this one:\n\n" + std::string(20'000, 'c')));
}

TEST(ApiRequestBody, ShapesOfTheThreeCompanies) {
  std::vector<Message> chat{{"assistant", "Earlier answer"}, {"user", "Hi"}, {"assistant", "Hello"}, {"user", "Again"}};
  auto claude = api::api_request_body(Pick{"claude", "claude-x", "ultra"}, chat, "\n\nNOTES");
  ASSERT_TRUE(claude) << claude.error();
  EXPECT_EQ(claude->path, "/v1/messages");
  const json::object& c = claude->body;
  EXPECT_EQ(roles_of(c.at("messages").as_array()), "user assistant user ");  // the leading answer is dropped
  EXPECT_EQ(to_json(c.at("output_config")), R"({"effort":"ultra"})");
  EXPECT_EQ(to_json(c.at("max_tokens")), "32000");
  const auto& system = c.at("system").as_array().at(0);
  EXPECT_TRUE(std::string(text_member(system, "text").value()).ends_with("\n\nNOTES"));
  EXPECT_EQ(to_json(*member(system, "cache_control")), R"({"type":"ephemeral"})");
  // Only the newest text part is marked for the cache.
  std::string messages = to_json(c.at("messages"));
  EXPECT_EQ(messages.find("cache_control"), messages.rfind("cache_control"));
  EXPECT_TRUE(messages.ends_with(R"({"type":"text","text":"Again","cache_control":{"type":"ephemeral"}}]}])"));

  auto codex = api::api_request_body(Pick{"codex", "gpt-5", "ultra"}, chat, "");
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->path, "/v1/responses");
  std::string keys;
  for (const auto& [k, v] : codex->body) keys += std::string(k) + " ";
  EXPECT_EQ(keys, "model stream store instructions input prompt_cache_key reasoning ");
  EXPECT_EQ(to_json(codex->body.at("reasoning")), R"({"effort":"max"})");
  EXPECT_EQ(to_json(codex->body.at("prompt_cache_key")), R"("corvella-gpt-5")");
  EXPECT_EQ(to_json(codex->body.at("input").as_array().at(1)),
            R"({"role":"assistant","content":[{"type":"output_text","text":"Hello"}]})");

  auto gemini = api::api_request_body(Pick{"gemini", "gemini-2.5-pro", "ultra"}, chat, "");
  ASSERT_TRUE(gemini);
  EXPECT_EQ(gemini->path, "/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse");
  EXPECT_FALSE(gemini->body.contains("model"));
  EXPECT_EQ(to_json(gemini->body.at("generationConfig")), R"({"thinkingConfig":{"thinkingLevel":"ultra"}})");
  EXPECT_EQ(to_json(gemini->body.at("contents").as_array().at(1)), R"({"role":"model","parts":[{"text":"Hello"}]})");

  // Without a level none of the three sends its effort key.
  for (const char* kind : {"claude", "codex", "gemini"}) {
    auto plain = api::api_request_body(Pick{kind, "m"}, chat, "");
    ASSERT_TRUE(plain);
    for (const char* key : {"output_config", "reasoning", "generationConfig"}) EXPECT_FALSE(plain->body.contains(key)) << kind;
  }
}

TEST(ApiRequestBody, AWindowOfOneAnswerKeepsItsRole) {
  auto alone = api::api_request_body(Pick{"codex", "gpt-5"}, {{"assistant", "Only me"}}, "");
  ASSERT_TRUE(alone);
  EXPECT_EQ(roles_of(alone->body.at("input").as_array()), "assistant ");
  auto pair = api::api_request_body(Pick{"codex", "gpt-5"}, {{"assistant", "A"}, {"user", "B"}}, "");
  EXPECT_EQ(roles_of(pair->body.at("input").as_array()), "user ");
  auto none = api::api_request_body(Pick{"claude", "c"}, {}, "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->body.at("messages").as_array().empty());
}

TEST(ApiRequestBody, PicturesAndBadGeminiModels) {
  test::TempDir dir;
  test::write_file(dir.path / "p.png", "PNG!");
  Message answer{"assistant", "Made"};
  answer.made = {Attached{"p.png", std::nullopt, "image/png", (dir.path / "p.png").string()}};
  std::vector<Message> chat{{"user", "Draw"}, answer, {"user", "More"}};
  auto codex = api::api_request_body(Pick{"codex", "gpt-5"}, chat, "");
  ASSERT_TRUE(codex);
  EXPECT_EQ(to_json(codex->body.at("input").as_array().at(1)),
            R"({"role":"assistant","content":[{"type":"input_image","image_url":"data:image/png;base64,UE5HIQ=="},)"
            R"({"type":"output_text","text":"Made\n[This answer made 1 picture(s), attached]"}]})");

  struct Case {
    const char* model;
    bool missing_picture;
    const char* error;
  } cases[] = {
      {"models/../x", false, "That model name does not work"},
      {"gemini pro", false, "That model name does not work"},
      {"gemini-2.5_pro.1", false, nullptr},
      {"", false, nullptr},
      {"a/b", true, "A picture in this chat is not there any more"},  // the picture is read first
  };
  for (const auto& c : cases) {
    auto messages = chat;
    if (c.missing_picture) messages[1].made[0].path = (dir.path / "gone.png").string();
    auto r = api::api_request_body(Pick{"gemini", c.model}, messages, "");
    EXPECT_EQ(r ? std::string() : r.error(), c.error ? c.error : "") << c.model;
  }
  // The other companies' model ids are not checked.
  EXPECT_TRUE(api::api_request_body(Pick{"codex", "a/b c"}, chat, ""));
}

TEST(KeyTestHeaders, EachCompanysHeaders) {
  struct Case {
    const char* kind;
    http::Headers headers;
  } cases[] = {
      {"codex", {{"Authorization", "Bearer K"}}},
      {"claude", {{"x-api-key", "K"}, {"anthropic-version", "2023-06-01"}}},
      {"gemini", {{"x-goog-api-key", "K"}}},
      {"local", {{"x-goog-api-key", "K"}}},
  };
  for (const auto& c : cases) {
    http::Options o = api::api_http_client();
    api::key_test_headers(o, c.kind, "K");
    EXPECT_EQ(o.headers, c.headers) << c.kind;
    EXPECT_EQ(o.connect_timeout, std::chrono::seconds(15));
    EXPECT_FALSE(o.total_timeout);
  }
}
