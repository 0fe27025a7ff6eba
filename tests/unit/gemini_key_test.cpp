/*
 * Runs the pieces of a Gemini turn on fixed JSON and compares exact serialised text, so key order
 * counts as much as content. The schema and declaration checks cover what is sent about tools, and
 * the body check covers the request around them. The stream checks feed events one at a time to a
 * GeminiStream, which reports news through a callback and keeps parts and calls for itself, while
 * a GeminiTally carries counts from one stream to the next. The last check starts the whole turn,
 * with a model name that is refused.
 */
#include <gtest/gtest.h>

#include "api/gemini_tools.h"
#include "api/gemini_turn.h"
#include "core/app_state.h"
#include "test_support.h"

using namespace corvella;
using namespace corvella::api;

namespace {

using corvella::test::Collected;
using corvella::test::parsed;

// The parts text is spliced in unparsed, so it must be a complete JSON array. The closing brackets
// end the content, the candidate, the candidate list and the event, in that order.
json::value parts_event(std::string_view parts) {
  return parsed(std::string(R"({"candidates":[{"content":{"role":"model","parts":)") + std::string(parts) + "}}]}");
}

}  // namespace

// Key names decide what is dropped, at every depth and without regard to whether a key is a schema
// keyword or a property's own name. That is why a property called title vanishes while required
// still lists it, and why the object under a property called type keeps its default.
TEST(GeminiSchema, CleansEveryDepthAndLeavesTheInputAlone) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"a tool's schema",
       R"({"type":"object","$schema":"http://json-schema.org/draft-07/schema#","title":"Args",
           "properties":{"path":{"type":"string","description":"Where","default":".","examples":["a"]}},
           "required":["path"],"additionalProperties":false})",
       R"({"type":"OBJECT","properties":{"path":{"type":"STRING","description":"Where"}},"required":["path"]})"},
      {"properties named like the left-out keys go too; required still names them",
       R"({"properties":{"title":{"type":"string"},"default":{"type":"string"},"name":{"type":"string"}},
           "required":["title"]})",
       R"({"properties":{"name":{"type":"STRING"}},"required":["title"]})"},
      {"a property called type is copied as it is",
       R"({"properties":{"type":{"type":"string","default":"x"}}})",
       R"({"properties":{"type":{"type":"string","default":"x"}}})"},
      {"items and anyOf are cleaned; a list of types is kept",
       R"({"type":"array","items":{"type":"integer","title":"n"},
           "anyOf":[{"type":["string","null"],"default":null},{"type":"number"}]})",
       R"({"type":"ARRAY","items":{"type":"INTEGER"},"anyOf":[{"type":["string","null"]},{"type":"NUMBER"}]})"},
      {"values that are not objects", R"([1,"title",null,true])", R"([1,"title",null,true])"},
  };
  for (const auto& c : cases) {
    json::value in = parsed(c.in);
    // The text is taken before the call, so a cleaning that edited its argument in place would
    // show up in the second comparison.
    const std::string before = to_json(in);
    EXPECT_EQ(to_json(gemini_schema(in)), to_json(parsed(c.out))) << c.name;
    EXPECT_EQ(to_json(in), before) << c.name;
  }
}

// Four of the names are left out altogether. An entry with missing fields is kept with nulls, and
// so is the bare number 7, which has no fields to read.
TEST(GeminiSchema, DeclarationsLeaveOutPictureToolsAndKeepOrder) {
  auto tools = parsed(R"([
    {"name":"read_file","description":"Reads","inputSchema":{"type":"object","additionalProperties":false},
     "annotations":{"readOnlyHint":true},"title":"Read"},
    {"name":"view_picture","description":"","inputSchema":{}},
    {"name":"make_picture","description":"","inputSchema":{}},
    {"name":"browser_shot","description":"","inputSchema":{}},
    {"name":"look_at_screen","description":"","inputSchema":{}},
    {"name":"list_files"},
    7
  ])");
  EXPECT_EQ(to_json(gemini_declarations(tools.get_array())),
            R"([{"name":"read_file","description":"Reads","parameters":{"type":"OBJECT"}},)"
            R"({"name":"list_files","description":null,"parameters":null},)"
            R"({"name":null,"description":null,"parameters":null}])");
  EXPECT_TRUE(gemini_declarations(json::array{}).empty());
}

// With a thinking level given, thinkingLevel comes before includeThoughts.
TEST(GeminiTurn, RequestBodyKeysInOrder) {
  json::array contents{parsed(R"({"role":"user","parts":[{"text":"Hi"}]})")};
  json::array tools{parsed(R"({"functionDeclarations":[]})")};
  EXPECT_EQ(to_json(gemini_request_body("sys", contents, tools, std::string("xhigh"))),
            R"({"systemInstruction":{"parts":[{"text":"sys"}]},"contents":[{"role":"user","parts":[{"text":"Hi"}]}],)"
            R"("tools":[{"functionDeclarations":[]}],)"
            R"("generationConfig":{"thinkingConfig":{"thinkingLevel":"xhigh","includeThoughts":true}}})");
  // Empty contents still appear as an empty list, but an empty tools list drops its key, and no
  // level drops thinkingLevel. includeThoughts is sent either way.
  EXPECT_EQ(to_json(gemini_request_body("sys", {}, {}, std::nullopt)),
            R"({"systemInstruction":{"parts":[{"text":"sys"}]},"contents":[],)"
            R"("generationConfig":{"thinkingConfig":{"includeThoughts":true}}})");
}

// One tally serves two streams in turn, as when a model is asked again after its tool calls. Step
// numbers and token totals must carry on from the first stream to the second.
TEST(GeminiStream, ThoughtsTextCallsAndUsageOverTwoPasses) {
  Collected news;
  GeminiTally tally;
  {
    GeminiStream s(news.fn(), tally, "");
    EXPECT_FALSE(s.take(parts_event(R"([{"text":"Look","thought":true}])")));
    // A thought without text still gives news, with an empty "more", under the step that is
    // already open.
    EXPECT_FALSE(s.take(parts_event(R"([{"thought":true}])")));
    // The first part that is not a thought closes the open thinking step before its own text is
    // reported. The empty text gives no news but stays in the history.
    EXPECT_FALSE(s.take(parts_event(R"([{"text":"Here"},{"text":""},{"functionCall":{"id":"x","name":"read_file",)"
                                    R"("args":{"path":"a"}},"thoughtSignature":"sig"},{"functionCall":{"args":1}},)"
                                    R"({"functionCall":{"name":"list_files"}}])")));
    EXPECT_FALSE(s.take(parsed(R"({"usageMetadata":{"promptTokenCount":500,"candidatesTokenCount":50}})")));
    // Usage within one stream replaces the earlier figures instead of adding to them: the news
    // goes from 50 to 100 + 20 = 120, not 170. The negative cached count ends up as 0 in the
    // tally.
    EXPECT_FALSE(s.take(parsed(R"({"usageMetadata":{"promptTokenCount":1000,"candidatesTokenCount":100,)"
                               R"("thoughtsTokenCount":20,"cachedContentTokenCount":-3}})")));
    s.finish();
    // Thought parts stay out of the history; every other part goes as it came, each on its own.
    EXPECT_EQ(to_json(s.parts()),
              R"([{"text":"Here"},{"text":""},{"functionCall":{"id":"x","name":"read_file","args":{"path":"a"}},)"
              R"("thoughtSignature":"sig"},{"functionCall":{"args":1}},{"functionCall":{"name":"list_files"}}])");
    // A call is recorded even when it is incomplete: a missing name becomes empty text and missing
    // args become null, so the calls keep the order and number in which they came.
    ASSERT_EQ(s.calls().size(), 3u);
    EXPECT_EQ(s.calls()[0].name, "read_file");
    EXPECT_EQ(to_json(s.calls()[0].args), R"({"path":"a"})");
    EXPECT_EQ(s.calls()[1].name, "");
    EXPECT_EQ(to_json(s.calls()[2].args), "null");
  }
  EXPECT_EQ(news.items, (std::vector<std::string>{
                            R"({"status":"Thinking","step":{"id":"think1","kind":"think","more":"Look"}})",
                            R"({"step":{"id":"think1","more":""}})",
                            R"({"step":{"id":"think1","done":true}})",
                            R"({"text":"Here"})",
                            R"({"tokens":50})",
                            R"({"tokens":120})",
                        }));
  EXPECT_TRUE(tally.text_seen);
  // Emptied so that the next comparison holds the second stream's news alone.
  news.items.clear();
  GeminiStream next(news.fn(), tally, "");
  EXPECT_FALSE(next.take(parts_event(R"([{"text":"Again","thought":true}])")));
  // The running count starts from the first stream's 120, so 50 more tokens are reported as 170.
  EXPECT_FALSE(next.take(parsed(R"({"usageMetadata":{"promptTokenCount":1500,"candidatesTokenCount":50,)"
                                R"("thoughtsTokenCount":0}})")));
  // The thinking step is still open here because no other part followed it, so finish has to close
  // it. In the first stream the text had already done so, and finish added no news.
  next.finish();
  EXPECT_EQ(news.items, (std::vector<std::string>{
                            R"({"status":"Thinking","step":{"id":"think2","kind":"think","more":"Again"}})",
                            R"({"tokens":170})",
                            R"({"step":{"id":"think2","done":true}})",
                        }));
  // Input is the sum of each stream's last figure, 1000 + 1500; the 500 that was replaced does not
  // count.
  EXPECT_EQ(tally.usage.in, 2500u);
  EXPECT_EQ(tally.usage.out, 170u);
  EXPECT_EQ(tally.usage.cached, 0u);
}

// take gives back the sentence to show when an event is an error, and nothing while the stream may
// go on. Codes 429 and 403 have sentences of their own, whatever message came with them.
TEST(GeminiStream, ErrorEventsEndTheStreamInPlainWords) {
  const std::string key = "AIzaSyKEY0123456789";
  struct Case {
    const char* event;
    std::string text;
  } cases[] = {
      {R"({"error":{"code":429,"message":"Quota exceeded"}})",
       "Google says you are sending too much right now. Wait a minute, then send again."},
      {R"({"error":{"code":"UNAUTHENTICATED"}})", "Gemini stopped: Gemini stopped"},
      {R"({"error":{"code":403,"message":"no"}})",
       "Google did not accept your key. Save it again on the Usage and keys page. Your plan was not used instead."},
      {R"({"error":{"code":500,"message":"key AIzaSyKEY0123456789 is busy"}})", "Gemini stopped: key [key] is busy"},
  };
  for (const auto& c : cases) {
    Collected news;
    GeminiTally tally;
    // The stream is given the key so that it can replace it with [key] in a message that repeats
    // it, as the code 500 case does.
    GeminiStream s(news.fn(), tally, key);
    EXPECT_EQ(s.take(parsed(c.event)), std::optional<std::string>(c.text)) << c.event;
  }
  Collected news;
  GeminiTally tally;
  GeminiStream s(news.fn(), tally, key);
  // Only an error that is an object ends the stream; other values under that name are passed over.
  EXPECT_FALSE(s.take(parsed(R"({"error":"text, not an object","candidates":[]})")));
}

// Without a CallEnd the news describes a call that starts, with its kind and the input to show.
// With one it holds just the id, the new state and the output, so the id is what ties both
// together.
TEST(GeminiTurn, CallNewsShowsOurToolStartedAndFinished) {
  auto args = parsed(R"({"path":"notes.txt"})");
  EXPECT_EQ(to_json(gemini_call_news("g0-1", "read_file", args, std::nullopt)),
            R"([{"tool":{"id":"g0-1","name":"read_file","kind":"read","state":"run","mcp":true,"input":"notes.txt"}}])");
  EXPECT_EQ(to_json(gemini_call_news("g0-1", "read_file", args, CallEnd{false, "plum"})),
            R"([{"tool":{"id":"g0-1","state":"done","out":"plum"}}])");
  // The flag in CallEnd picks the state: true gives "failed", false gives "done". Null args are
  // accepted here.
  EXPECT_EQ(to_json(gemini_call_news("g2-0", "nope", nullptr, CallEnd{true, "Error: Unknown tool"})),
            R"([{"tool":{"id":"g2-0","state":"failed","out":"Error: Unknown tool"}}])");
}

// The refusal comes back as the coroutine's error, and no news is sent before it.
TEST(GeminiTurn, AModelIdWithASlashEndsBeforeAnything) {
  asio::io_context io;
  auto app = std::make_shared<App>();
  Collected news;
  engines::Pick pick{.kind = "gemini", .model = "gemini/pro"};
  auto done = asio::co_spawn(io,
                             gemini_key_turn(app, "p", {}, "/nowhere", pick, engines::SignIn{"k", 1}, news.fn(),
                                             std::make_shared<StopHandle>()),
                             asio::use_future);
  // Runs the coroutine to its end on this thread, so the future is filled before get is called.
  // Without this, get would wait for ever.
  io.run();
  auto outcome = done.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "That model name does not work");
  EXPECT_TRUE(news.items.empty());
}
