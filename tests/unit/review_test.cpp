#include "team/review.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/sensitive.h"
#include "tools/work.h"

using namespace corvella::team;

namespace {

const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, four bytes in UTF-8

}  // namespace

TEST(SensitiveWords, KeysPasswordsTokens) {
  struct Case {
    std::string text;
    bool sensitive;
  } cases[] = {
      // A separator is at most one underscore, space, full stop or hyphen.
      {"API_KEY=1", true},
      {"the api key", true},
      {"Api.Key", true},
      {"apikey", true},
      {"api-key", true},
      {"api--key", false},
      {"api__key", false},
      {"api\tkey", false},
      {"secretary.txt", true},
      {"PASSWD", true},
      {"my_password_file", true},
      {"a Passphrase", true},
      {"private key", true},
      {"access-token", true},
      {"authtoken", true},
      {"refresh_token", true},
      {"credentials.json", true},
      // Whole words only.
      {"pwd.txt", true},
      {"echo $PWD", true},
      {"pwdx", false},
      {"xpwd", false},
      {"my_pwd", false},
      {"pwd2", false},
      // Bearer needs one white-space character after it.
      {"Bearer abc", true},
      {"bearer\tabc", true},
      {"bearer\nabc", true},
      {"Authorization: Bearer", false},
      {"bearer-abc", false},
      {"cupboard bearers", false},
      {"nothing to see here", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_sensitive_words(c.text), c.sensitive) << c.text;
}

TEST(SensitiveWords, PublishedTokenForms) {
  struct Case {
    std::string text;
    bool sensitive;
  } cases[] = {
      {"sk-" + std::string(9, 'a'), false},
      {"sk-" + std::string(10, 'a'), true},
      {"SK-ABCDEFGHIJ", true},
      {"key=sk-ab_cd-ef_gh", true},
      {"risk-assessments", false},  // not at the start of a word
      {"ghp_" + std::string(15, 'A'), false},
      {"ghp_" + std::string(16, 'A'), true},
      {"token gho_" + std::string(16, '7'), true},
      {"ghx_" + std::string(16, 'A'), false},
      {"xghp_" + std::string(16, 'A'), false},
      {"AKIA" + std::string(11, 'Q'), false},
      {"AKIA" + std::string(12, 'Q'), true},
      {"id: akia" + std::string(12, '0'), true},
      {"-----BEGIN RSA PRIVATE KEY-----", true},
      {"-----BEGIN OPENSSH", true},
      {"----BEGIN", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_sensitive_words(c.text), c.sensitive) << c.text;
}

TEST(SensitiveWords, Payments) {
  struct Case {
    std::string text;
    bool sensitive;
  } cases[] = {
      {"payments.py", true},
      {"credit card", true},
      {"CreditCard", true},
      {"card-number", true},
      {"card  number", false},
      {"cvv", true},
      {"cvv2", false},
      {"iban: DE00", true},
      {"libiban", false},
      {"routing.number", true},
      {"stripe", true},
      {"Stripe keys", true},
      {"stripes", false},
      {"pinstripe", false},
      {"paypal_client", true},
      {"billing/", true},
      {"purchase order", true},
      {"wallet", true},
      {"wallets", false},
      {"card games", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_sensitive_words(c.text), c.sensitive) << c.text;
  // One compiled pattern for the whole run.
  EXPECT_EQ(&sensitive_words(), &sensitive_words());
}

TEST(CutText, ForAModelsPrompt) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string cut;
  } cases[] = {
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "abcde\n(cut)"},
      {"  abcde \n", 5, "abcde"},
      {" \t\r\n", 5, ""},
      {"a" + emoji + "b", 2, "a" + emoji + "\n(cut)"},
      {"a" + emoji + "b", 1, "a\n(cut)"},
      {emoji + emoji + emoji, 3, emoji + emoji + emoji},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_text(c.text, c.n), c.cut) << c.text << " / " << c.n;
  // The Work panel cuts at the same place and differs only in its mark.
  for (const auto& c : cases) {
    std::string row = cut_to_chars(c.text, c.n), prompt = cut_text(c.text, c.n);
    if (prompt.ends_with("\n(cut)")) prompt.replace(prompt.size() - 6, 6, " \xE2\x80\xA6");
    EXPECT_EQ(row, prompt) << c.text;
  }
}
