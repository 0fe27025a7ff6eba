/*
 * Checks the shared helpers: parsing and writing JSON, cutting a stream into data lines, text
 * functions, records read from an array or an object, and two coroutine helpers. The first groups
 * are plain calls and tables of cases. The coroutine tests run on real thread pools and bring
 * their result back to the test's thread through a promise, so that the checks run after the work
 * has delivered it.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <tuple>

#include "tools/pool.h"
#include "util/all_of.h"
#include "util/lines.h"
#include "util/records.h"
#include "util/text.h"

using namespace corvella;

TEST(Json, StrictParseRefusesWhatIsNotOneValue) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"a":1})", true},
      {"{\"a\":1}\n", true},
      {" \t[1,2]\r\n", true},
      {"42", true},
      {"", false},
      {"{\"a\":1}x", false},
      {"\xEF\xBB\xBF{}", false},
      {"{\"a\":\"\xC3\x28\"}", false},  // invalid UTF-8 inside a string
      {"{} // note", false},
      {"[1,]", false},
  };
  // A text of a megabyte or more is parsed with its room made at once: the same verdicts, the same value.
  const std::string padding(std::size_t{1} << 20, ' ');
  // Blanks after a value are allowed, so the padding changes the length and not the verdict. The
  // empty text stays refused, since blanks alone hold no value.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json(c.text).has_value(), c.ok) << c.text;
    EXPECT_EQ(parse_json(c.text + padding).has_value(), c.ok) << c.text << " and a megabyte of blanks";
  }
  const std::string long_text(3'000'000, 'x');
  auto large = parse_json(R"({"a":[1,{"b":"é\n)" + long_text + R"("}],"c":null})");
  ASSERT_TRUE(large) << large.error();
  EXPECT_EQ(*large, (json::value{{"a", {1, {{"b", "é\n" + long_text}}}}, {"c", nullptr}}));
  json::object moved;
  moved["a"] = std::move(large->as_object()["a"]);  // into another storage: a copy, whole
  // size() counts bytes: two for é and one for the line break, which the parser made from the
  // escape in the raw string.
  EXPECT_EQ(moved["a"].as_array()[1].as_object()["b"].as_string().size(), long_text.size() + 3);
}

TEST(Json, KeyOrderSurvivesAChangeAndTheWriteIsCompact) {
  auto v = parse_json(R"({ "z": 1, "a": [ 1, 2 ], "m": "é" })");
  ASSERT_TRUE(v);
  // A new value for a present key keeps the key's place; a new key goes to the end.
  v->get_object()["a"] = 3;
  v->get_object()["new"] = true;
  EXPECT_EQ(to_json(*v), R"({"z":1,"a":3,"m":"é","new":true})");
  v->get_object().erase("z");  // the last key takes the removed key's place
  EXPECT_EQ(to_json(*v), R"({"new":true,"a":3,"m":"é"})");
}

TEST(SplitLines, GivesTheValuesOfCompletedDataLines) {
  LineBuffer buf;
  // The line has no end yet, so nothing is given out and the text waits in buf. The later calls
  // must use the same buffer to complete it.
  auto first = split_lines(buf, "event: x\ndata: {\"a\":");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  // The first piece ends the waiting line, and its carriage return is not part of the value.
  // [DONE], an empty data line, the comment, the capital D and the leading space give no value.
  // The blank after "data:" is optional, so 4 and 5 both count, while 6 waits for its line end.
  auto second = split_lines(buf, "1}\r\ndata:[DONE]\ndata:\n: comment\nData: 2\n data: 3\ndata: 4\ndata:5\ndata: 6");
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 3u);
  EXPECT_EQ(to_json((*second)[0]), R"({"a":1})");
  EXPECT_EQ(to_json((*second)[1]), "4");
  EXPECT_EQ(to_json((*second)[2]), "5");
  auto third = split_lines(buf, "\n");
  ASSERT_TRUE(third);
  ASSERT_EQ(third->size(), 1u);
  EXPECT_EQ(to_json((*third)[0]), "6");
  EXPECT_TRUE(buf.pending.empty());
}

TEST(SplitLines, AnEndlessLineStopsTheStream) {
  LineBuffer buf;
  std::string chunk(1 << 20, 'x');
  Result<std::vector<json::value>> r;
  // Sends up to 17 chunks of 1 MiB with no line end and stops at the first refusal, so r holds the
  // error when the loop ends.
  for (int i = 0; i < 17 && (r = split_lines(buf, chunk)); ++i) {
  }
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("16 MB"), std::string::npos);
  // On failure the collected text is dropped as well, so the buffer does not keep those megabytes.
  EXPECT_TRUE(buf.pending.empty());
  // Lines that end in time are not limited by how much arrives in one call.
  LineBuffer other;
  std::string many;
  // Makes about 18 MB in all, more than the 16 MB limit, but in short lines that each end.
  for (int i = 0; i < 300000; ++i) many += "data: 123456789012345678901234567890123456789012345678901234\n";
  auto ok = split_lines(other, many);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 300000u);
}

TEST(Text, Base64AcceptsOnlyTheCanonicalPaddedForm) {
  EXPECT_EQ(base64_encode("key1"), "a2V5MQ==");
  EXPECT_EQ(base64_decode("a2V5MQ=="), "key1");
  EXPECT_EQ(base64_decode(""), "");
  // In turn: padding missing, leftover bits not zero (R where Q belongs), a blank inside, a
  // padding sign in the middle, and one padding sign too many.
  for (const char* bad : {"a2V5MQ", "a2V5MR==", "a2V5M Q=", "a2=5MQ==", "a2V5MQ==="}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Text, LastCharsCountsCharactersNotBytes) {
  EXPECT_EQ(last_chars("sk-12345678", 4), "5678");
  EXPECT_EQ(last_chars("abc", 4), "abc");
  EXPECT_EQ(last_chars("", 4), "");
  // These four characters take 2 + 3 + 4 + 1 = 10 bytes. Counting four bytes back would cut into
  // the emoji.
  EXPECT_EQ(last_chars("xxä€😀b", 4), "ä€😀b");
}

TEST(Text, FindTextFindsWhatFindFinds) {
  const std::string quoted = R"({"a":"b","type":"user"})";
  // The standard find gives the expected result. The "type" text begins at index 9, so a search
  // from 10 or 11 must miss it. An empty text is found at the very end but not one past it, and
  // "aab" in "aaab" needs a second try after a partial match at 0.
  const std::tuple<std::string_view, std::string_view, std::size_t> cases[] = {
      {quoted, R"("type":"user")", 0}, {quoted, R"("type":"user")", 10}, {quoted, R"("type":"user")", 11},
      {quoted, "}", quoted.size() - 1}, {quoted, "}", quoted.size()}, {quoted, "", quoted.size()},
      {quoted, "", quoted.size() + 1}, {quoted, "x", 0}, {"ab", "abc", 0}, {"", "a", 0}, {"", "", 0},
      {"aaab", "aab", 1}, {"aaab", "aab", 2},
  };
  for (const auto& [text, what, from] : cases)
    EXPECT_EQ(find_text(text, what, from), text.find(what, from)) << text << " / " << what << " from " << from;
}

TEST(Text, WebAddresses) {
  EXPECT_TRUE(is_web_url("https://example.com/a?b"));
  // The scheme is compared without regard to case. Only http and https pass, and something must
  // follow the slashes.
  EXPECT_TRUE(is_web_url("HTTP://Example.com"));
  EXPECT_FALSE(is_web_url("ws://example.com"));
  EXPECT_FALSE(is_web_url("wss://example.com"));
  EXPECT_FALSE(is_web_url("file:///etc/passwd"));
  EXPECT_FALSE(is_web_url("hello"));
  EXPECT_FALSE(is_web_url("http://"));
}

namespace {
// The order matters: in the array form a value belongs to the field at its position, so index 1 is
// the model. In the object form the keys may come in any order.
constexpr RecordField pick_fields[] = {{"kind"}, {"model"}, {"level"}, {"fast"}};
constexpr RecordShape pick{"Pick", pick_fields};
// The true marks a field that may be left out: [5] is accepted below although it has one element
// for two fields.
constexpr RecordField use_fields[] = {{"input_tokens", true}, {"output_tokens", true}};
constexpr RecordShape use{"ClaudeUse", use_fields};
}  // namespace

TEST(Records, BothFormsAndTheirErrorTexts) {
  // The values stay named: the fields point into them.
  json::value as_array = *parse_json(R"(["claude","opus","high",false])");
  json::value as_object = *parse_json(R"({"fast":false,"level":"high","model":"opus","kind":"claude"})");
  auto arr = record_fields(as_array, pick);
  auto obj = record_fields(as_object, pick);
  ASSERT_TRUE(arr);
  ASSERT_TRUE(obj);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(*(*arr)[i], *(*obj)[i]);

  // No field of pick may be left out, so an array must have exactly four elements, and an object's
  // error names the missing field. The texts are compared whole, so a change of wording fails
  // here.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"(["claude","opus","high"])", "invalid length 3, expected struct Pick with 4 elements"},
      {R"(["claude","opus","high",false,1])", "invalid length 5, expected struct Pick with 4 elements"},
      {R"({"kind":"claude","level":"high","fast":true})", "missing field `model`"},
      {R"("claude")", "invalid type: string \"claude\", expected struct Pick"},
      {"null", "invalid type: null, expected struct Pick"},
  };
  for (const auto& c : cases) {
    json::value v = *parse_json(c.json);
    auto r = record_fields(v, pick);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error);
  }
  json::value five = *parse_json("[5]");
  auto short_use = record_fields(five, use);
  ASSERT_TRUE(short_use);
  // A field left out is a null pointer, so a caller has to test it before reading through it.
  EXPECT_EQ((*short_use)[1], nullptr);
}

// Tasks that end on several threads at once, the last of them often before the waiter's own start has
// returned: every value arrives in its place, and one that threw gives its exception instead.
TEST(AllOf, EveryTaskEndsInItsPlaceWhateverThreadEndsIt) {
  asio::thread_pool pool(4);
  // Which task ends last varies with thread timing, so many rounds are run to meet different
  // orders.
  for (int round = 0; round < 200; ++round) {
    std::promise<std::vector<Ended<int>>> got;
    asio::co_spawn(pool.get_executor(), [&]() -> asio::awaitable<void> {
      std::vector<asio::awaitable<int>> tasks;
      // The number is passed as a parameter and not captured: the lambda object is gone after this
      // statement, while the coroutine keeps its own copy of the parameter until it runs.
      for (int i = 0; i < 6; ++i)
        tasks.push_back([](int i) -> asio::awaitable<int> {
          // The exception must land in place 3 alone; the other five still give their values, for
          // example 40 in place 4.
          if (i == 3) throw std::runtime_error("three");
          co_return i * 10;
        }(i));
      got.set_value(co_await all_of(std::move(tasks)));
    }, asio::detached);
    // Blocks the test's thread until all_of has given its result.
    auto ended = got.get_future().get();
    ASSERT_EQ(ended.size(), 6u);
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      if (i == 3) {
        EXPECT_TRUE(ended[i].error);
        EXPECT_FALSE(ended[i].value);
      } else {
        EXPECT_EQ(ended[i].value, i * 10);
      }
    }
  }
  pool.join();
}

// A result made on the blocking pool reaches its one waiter whole, with no copy left behind in the box:
// an answer of a hundred megabytes was copied once more on its way to the page.
TEST(OneShot, TheBlockingPoolsResultIsHandedOnNotCopied) {
  asio::thread_pool pool(2);
  // The blocking pool is just a function that takes work. Here it posts to the same pool that runs
  // the waiting coroutine, which is suspended meanwhile and holds no thread.
  tools::BlockingPool blocking = [&pool](std::function<void()> work) { asio::post(pool, std::move(work)); };
  // A weak pointer sees how many owners the value has without being one itself.
  std::weak_ptr<const int> made;
  std::promise<std::shared_ptr<const int>> got;
  asio::co_spawn(pool.get_executor(), [&]() -> asio::awaitable<void> {
    auto work = [&made] {
      auto value = std::make_shared<const int>(42);
      made = value;
      return value;
    };
    got.set_value(co_await tools::on_blocking_pool<std::shared_ptr<const int>>(blocking, work, nullptr));
  }, asio::detached);
  // get() moves the pointer out of the promise's shared state, so that state does not count as a
  // second owner in the check below.
  auto value = got.get_future().get();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);
  EXPECT_EQ(made.use_count(), 1);  // the waiter's own; the box kept none
  pool.join();
}
