#include "shell/answer_text.h"

#include <gtest/gtest.h>

namespace corvella {
namespace {

json::value long_list(std::size_t n) {
  json::array list;
  for (std::size_t i = 0; i < n; ++i)
    list.push_back(json::object{{"z", i}, {"a", "ünïcode \"quoted\"\n\x01 🙂"}, {"d", 0.1 * static_cast<double>(i)},
                                {"n", json::array{nullptr, true, json::object{}}}});
  return list;
}

// The page reads the answer as the serializer writes it, whichever way the text was made.
TEST(AnswerText, TheSameBytesAsTheSerializer) {
  const json::value cases[] = {
      nullptr,
      "text",
      json::object{},
      json::array{},
      long_list(255),
      long_list(256),
      long_list(1001),
      json::object{{"chats", long_list(1001)}, {"settings", json::object{{"last", "x"}}}, {"models", nullptr},
                   {"é \"key\"", long_list(3)}, {"empty", json::array{}}, {"shelf", json::object{}}},
  };
  for (const auto& answer : cases) EXPECT_EQ(answer_text(answer), json::serialize(answer));
}

}  // namespace
}  // namespace corvella
