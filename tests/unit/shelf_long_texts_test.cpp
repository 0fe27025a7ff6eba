// Messages too long to hand to the page whole: the cut keeps the first part and a way to the rest, and
// the rest read back in parts gives the whole text again.
#include <gtest/gtest.h>

#include "shelf/long_texts.h"

using namespace corvella;
using namespace corvella::shelf;

namespace {

json::object answer_of(const std::string& text) {
  return json::object{{"messages", json::array{json::object{{"role", "assistant"}, {"text", text}}}}, {"more", false}};
}

// All of a cut message, joined back from its parts as the page fetches them.
std::string joined(const LongTexts& store, const json::object& m) {
  // Starting from the shown head means that a result equal to the full text proves the head and
  // the parts meet with no gap and no overlap.
  std::string out(m.at("text").as_string());
  const auto& rest = m.at("rest").as_object();
  std::uint64_t at = rest.at("at").to_number<std::uint64_t>();
  // The guard ends the loop even if "next" stands still and "end" stays false, so such a store
  // fails the comparison of the texts instead of hanging the test.
  for (int guard = 0; guard < 100000; ++guard) {
    auto part = text_part(store, rest.at("ref").as_string(), at, 0);
    // The ASSERT macros return without a value, which a function returning a string cannot do, so
    // the failure is recorded here and the next line leaves the loop.
    EXPECT_TRUE(part) << part.error();
    if (!part) break;
    const std::string_view piece = part->at("text").as_string();
    EXPECT_LE(utf16_units(piece), shown_units);
    out += piece;
    at = part->at("next").to_number<std::uint64_t>();
    if (part->at("end").as_bool()) break;
  }
  return out;
}

}  // namespace

TEST(LongTexts, CutsOnlyWhatIsLongerThanShownAndGivesAllOfItBack) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two code units
  struct Case {
    const char* what;
    std::string text;
    bool cut;
    std::size_t head_units;
  };
  // In the pair case the first emoji would straddle the limit as units shown_units and shown_units
  // + 1. Half a pair cannot be shown, so the head stops at shown_units - 1 and both emoji, four
  // units, are left for the rest.
  const Case cases[] = {
      {"short", "A few words.", false, 0},
      {"exactly the limit", std::string(shown_units, 'x'), false, 0},
      {"one over", std::string(shown_units + 1, 'x'), true, shown_units},
      {"a pair across the limit", std::string(shown_units - 1, 'a') + emoji + emoji, true, shown_units - 1},
      {"two-byte letters", [] {
         std::string s;
         // Each letter is two bytes but one code unit, so the head here holds shown_units units in
         // twice as many bytes, and mixing up the two measures shows.
         for (std::size_t i = 0; i < shown_units * 3; ++i) s += "\xC3\xA9";
         return s;
       }(), true, shown_units},
      {"mixed, many parts", [&] {
         std::string s;
         for (int i = 0; i < 300000; ++i) s += "line " + std::to_string(i) + " \xE2\x82\xAC " + emoji + "\n";
         return s;
       }(), true, shown_units},
  };
  for (const auto& c : cases) {
    LongTexts store;
    auto answer = answer_of(c.text);
    cut_long_texts(answer, store);
    const auto& m = answer.at("messages").as_array().at(0).as_object();
    const std::string_view head = m.at("text").as_string();
    ASSERT_EQ(m.contains("rest"), c.cut) << c.what;
    if (!c.cut) {
      EXPECT_EQ(head, c.text) << c.what;
      continue;
    }
    EXPECT_EQ(utf16_units(head), c.head_units) << c.what;
    const auto& rest = m.at("rest").as_object();
    // The place to go on from is a byte offset into the UTF-8 text, while "left" below counts
    // UTF-16 units.
    EXPECT_EQ(rest.at("at").to_number<std::size_t>(), head.size()) << c.what;
    EXPECT_EQ(rest.at("left").to_number<std::size_t>(), utf16_units(c.text) - c.head_units) << c.what;
    EXPECT_EQ(joined(store, m), c.text) << c.what;
  }
}

TEST(LongTexts, APartEndsAtItsBoundAndRefusesAPlaceInsideACharacter) {
  LongTexts store;
  std::string text;
  for (std::size_t i = 0; i < shown_units + 5; ++i) text += "\xC3\xA9";
  auto answer = answer_of(text);
  cut_long_texts(answer, store);
  const auto& rest = answer.at("messages").as_array().at(0).at("rest").as_object();
  const std::string_view ref = rest.at("ref").as_string();

  auto bounded = text_part(store, ref, 10, 21);  // 21 is inside a letter: the part stops before it
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->at("text").as_string(), text.substr(10, 10));
  EXPECT_EQ(bounded->at("next").to_number<int>(), 20);
  EXPECT_FALSE(bounded->at("end").as_bool());

  // Letters start at even offsets, so 11 is the second byte of the one at 10; the other value lies
  // one past the end of the text.
  for (const std::uint64_t bad : {std::uint64_t{11}, std::uint64_t{text.size() + 1}}) {
    auto part = text_part(store, ref, bad, 0);
    ASSERT_FALSE(part) << bad;
    EXPECT_EQ(part.error(), text_gone_text);
  }
  EXPECT_FALSE(text_part(store, "nope", 0, 0));
}

TEST(LongTexts, KeepsTheNewestWithinItsCountAndSize) {
  // The limits are two texts and a total size of 100. The three short texts add up to only 30, so
  // it is the count that pushes out the oldest.
  LongTexts store(2, 100);
  auto text = [](char c, std::size_t n) { return std::make_shared<const json::string>(n, c); };
  const auto a = store.keep(text('a', 10));
  const auto b = store.keep(text('b', 10));
  const auto c = store.keep(text('c', 10));
  EXPECT_FALSE(store.find(a));
  EXPECT_TRUE(store.find(b));
  EXPECT_TRUE(store.find(c));
  // One larger than the whole size is still kept, alone: the newest is always there.
  const auto d = store.keep(text('d', 500));
  // The count of two would have let c stay beside d; it goes because d's 500 is already over the
  // size.
  EXPECT_FALSE(store.find(b));
  EXPECT_FALSE(store.find(c));
  ASSERT_TRUE(store.find(d));
  EXPECT_EQ(store.find(d)->size(), 500U);
}
