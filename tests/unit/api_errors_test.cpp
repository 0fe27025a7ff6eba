#include "api/errors.h"

#include <gtest/gtest.h>

using namespace corvella::api;

namespace {

const char* anthropic_key = "Anthropic did not accept your key. Save it again on the Usage and keys page. Your plan was not used instead.";
const char* openai_key = "OpenAI did not accept your key. Save it again on the Usage and keys page. Your plan was not used instead.";
const char* google_key = "Google did not accept your key. Save it again on the Usage and keys page. Your plan was not used instead.";
const char* openai_credit = "Your OpenAI account has no credit left for this key. Add credit on OpenAI's billing page, then send again.";
const char* google_busy = "Google says you are sending too much right now. Wait a minute, then send again.";
const char* anthropic_busy = "Anthropic says you are sending too much right now. Wait a minute, then send again.";

}  // namespace

TEST(ApiErrors, PlainSentences) {
  struct Case {
    const char* kind;
    const char* text;
    const char* plain;  // nullptr: not one of the three
  } cases[] = {
      {"claude", "401 invalid x-api-key", anthropic_key},
      {"codex", "429 You exceeded your current quota", openai_credit},  // credit is looked at first
      {"gemini", "400 the prompt has 14010 tokens", nullptr},
      {"gemini", "RESOURCE_EXHAUSTED", google_busy},
      {"local", "401", google_key},
      {"claude", "e401", nullptr},
      {"codex", "[401]", openai_key},
      {"codex", "status 401: nope", openai_key},
      {"codex", "x-401-y", openai_key},
      {"claude", "Status 429 (Too Many Requests)", anthropic_busy},
      {"claude", "The Authentication failed", anthropic_key},
      {"claude", "\xC3\x89RREUR: RATE LIMIT", anthropic_busy},
      {"claude", "overloaded_error 529", nullptr},
      {"codex", "", nullptr},
  };
  for (const auto& c : cases) {
    auto got = classify_api_error(c.kind, c.text);
    if (!c.plain) {
      EXPECT_FALSE(got) << c.kind << " " << c.text << " gave " << got.value_or("");
    } else {
      ASSERT_TRUE(got) << c.kind << " " << c.text;
      EXPECT_EQ(*got, c.plain) << c.kind << " " << c.text;
    }
  }
}

TEST(ApiErrors, CompanyNames) {
  EXPECT_EQ(company_name("codex"), "ChatGPT");
  EXPECT_EQ(company_name("claude"), "Claude");
  EXPECT_EQ(company_name("gemini"), "Gemini");
  EXPECT_EQ(company_name("Claude"), "Gemini");
}
