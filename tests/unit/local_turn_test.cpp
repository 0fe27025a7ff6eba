/*
 * Checks the local-model chat path from tool plumbing to streamed replies by comparing exact
 * results, mostly serialized JSON, so a changed key order or spacing fails as surely as a changed
 * value. The door tests cover argument normalising, the tool list shown to the model, and the
 * reading of tool answers. The stream tests pass parsed events to a ChatStream through take, then
 * call finish before reading what has gathered. News lands in a Collected, and token counts in a
 * TurnTally that the stream holds on to. The last tests pin the request body and the text for a
 * context that is too small.
 */
#include "local/local_turn.h"

#include <gtest/gtest.h>

#include "local/chat_stream.h"
#include "local/door.h"
#include "test_support.h"

using namespace corvella;
using namespace corvella::local;

namespace {

using corvella::test::Collected;
using corvella::test::parsed;

json::value content(std::string_view text) {
  return json::object{{"choices", json::array{json::object{{"delta", {{"content", text}}}}}}};
}

}  // namespace

// Keys are sorted at every level, including objects inside arrays, while array order stays. A
// repeated key keeps its last value, so {"a":1,"a":2} becomes {"a":2}.
TEST(LocalDoor, CanonicalArgumentsIgnoreOrderAndSpacing) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(  { "path" : "a.txt",  "all": true } )", R"({"all":true,"path":"a.txt"})"},
      {R"({"b":{"y":1,"x":[{"d":1,"c":2}]},"a":0})", R"({"a":0,"b":{"x":[{"c":2,"d":1}],"y":1}})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {"{\"path\": \"a\" ", "{\"path\": \"a\""},  // not JSON: only trimmed
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_arguments(c.in), c.out) << c.in;
}

// Tools are left out by name: the four picture and screen tools here vanish even though their
// entries are well formed. For the rest, inputSchema is renamed parameters and annotations are
// dropped. A missing description or schema becomes null rather than removing the tool, as
// list_files shows.
TEST(LocalDoor, ChatToolsLeaveOutWhatTheModelCannotSee) {
  auto list = parsed(R"([
    {"name":"read_file","description":"Reads","inputSchema":{"type":"object"},"annotations":{}},
    {"name":"view_picture","description":"","inputSchema":{}},
    {"name":"make_picture","description":"","inputSchema":{}},
    {"name":"browser_shot","description":"","inputSchema":{}},
    {"name":"look_at_screen","description":"","inputSchema":{}},
    {"name":"list_files"}
  ])");
  EXPECT_EQ(
      to_json(chat_completion_tools(list.get_array())),
      R"([{"type":"function","function":{"name":"read_file","description":"Reads","parameters":{"type":"object"}}},)"
      R"({"type":"function","function":{"name":"list_files","description":null,"parameters":null}}])");
}

// The body may be plain JSON or an event stream. In a stream, comments, notifications and lines
// that are not JSON are passed over, and the last answer wins: results 1 and then 2 give 2. JSON
// without a result counts as a null success, but a stream holding only a notification is a
// failure. An error without a message gets a general text.
TEST(LocalDoor, ResponsesFromJsonOrEventStreams) {
  struct Case {
    const char* body;
    std::optional<const char*> result;  // nothing: a failure, whose text is `failure`
    const char* failure = "";
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})", R"({"tools":[]})"},
      {"event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"n\":1}}\n\n", R"({"n":1})"},
      {": working\n\ndata: {\"method\":\"notifications/progress\"}\n\ndata: {\"id\":1,\"result\":1}\n\n"
       "data: not json\ndata: {\"id\":1,\"result\":2}",  // the last line without its line end still counts
       "2"},
      {R"({"id":1})", "null"},
      {"[1,2]", "null"},
      {R"({"id":1,"error":{"code":-32601}})", std::nullopt, "The file tool said no"},
      {R"({"id":1,"error":{"code":-32601,"message":"Unknown tool"}})", std::nullopt, "Unknown tool"},
      {"<html>busy</html>", std::nullopt, "The file tools gave no answer"},
      {"data: {\"method\":\"x\"}\n", std::nullopt, "The file tools gave no answer"},
  };
  for (const auto& c : cases) {
    auto r = door_response_result(c.body);
    if (c.result) {
      // The streamed r.error() is evaluated only if the assertion fails, so a success never has
      // its error read.
      ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error();
      EXPECT_EQ(to_json(*r), *c.result) << c.body;
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error(), c.failure) << c.body;
    }
  }
}

// Text parts are joined with a line break and the image between them leaves no gap. isError puts
// "Error: " in front even when there is no content at all.
TEST(LocalDoor, ToolResultTextsJoinTextPartsOnly) {
  const char* parts =
      R"("content":[{"type":"text","text":"a"},{"type":"image","data":"AA=="},{"type":"text","text":"b"}])";
  EXPECT_EQ(tool_result_text(parsed(std::string("{") + parts + "}")), "a\nb");
  EXPECT_EQ(tool_result_text(parsed(std::string("{") + parts + R"(,"isError":true})")), "Error: a\nb");
  EXPECT_EQ(tool_result_text(parsed(R"({"isError":true})")), "Error: ");
  EXPECT_EQ(tool_result_text(parsed("null")), "");
}

// A tail that could begin a tag is held back until the next delta settles it. "Hi <th" gives out
// "Hi " at once, and "ink>" then completes the tag; in "a<" followed by "b" the held "<" comes out
// as text with the b. A closing tag outside thinking is ordinary text, and no empty pieces are
// made.
TEST(LocalStream, ThinkTagsSplitAcrossDeltas) {
  struct Case {
    std::vector<const char*> deltas;
    const char* pieces;  // t: thinking, x: text, in order
  } cases[] = {
      {{"Hi <th", "ink>hmm</think> there"}, "x:Hi |t:hmm|x: there|"},
      {{"</think>x"}, "x:</think>x|"},
      {{"<think>still"}, "t:still|"},
      {{"a<", "b"}, "x:a|x:<b|"},
      {{"<think>a</thi", "nk>"}, "t:a|"},
      {{"<", "t", "h", "i", "n", "k", ">z"}, "t:z|"},
  };
  for (const auto& c : cases) {
    ThinkFilter f;
    std::vector<ThinkFilter::Piece> out;
    for (const char* d : c.deltas) f.feed(d, out);
    f.finish(out);
    std::string got;
    for (const auto& p : out) got += std::string(p.thinking ? "t:" : "x:") + p.text + "|";
    EXPECT_EQ(got, c.pieces) << c.deltas.front();
  }
}

TEST(LocalStream, NewsOfThinkingTextAndUsage) {
  Collected news;
  TurnTally tally;
  ChatStream s(news.fn(), tally, "GPU box", 3);
  EXPECT_FALSE(s.take(content("  Hi <th")));
  EXPECT_FALSE(s.take(content("ink>hmm</think> there")));
  // One event carries usage, reasoning and text together. The expected news has the token count
  // first, then the thinking step, its end, and the text.
  EXPECT_FALSE(s.take(parsed(
      R"({"choices":[{"delta":{"reasoning_content":"why","content":"!"}}],"usage":{"prompt_tokens":40,"completion_tokens":10}})")));
  // Usage reports add up: 10 and then 15 completion tokens are told as 10 and 25. This one has no
  // prompt_tokens, so the tally keeps the earlier 40.
  EXPECT_FALSE(s.take(parsed(R"({"choices":[],"usage":{"completion_tokens":15}})")));
  // An event that is not an object is skipped without ending the stream.
  EXPECT_FALSE(s.take(parsed("[1]")));
  s.finish();
  // Blanks before the very first text are trimmed, so "  Hi " is sent as "Hi ", but later pieces
  // keep theirs. Each stretch of thinking gets its own numbered step, which is closed before the
  // text that follows it.
  EXPECT_EQ(news.items, (std::vector<std::string>{
                            R"({"text":"Hi "})",
                            R"({"status":"Thinking","step":{"id":"think1","kind":"think","more":"hmm"}})",
                            R"({"step":{"id":"think1","done":true}})",
                            R"({"text":" there"})",
                            R"({"tokens":10})",
                            R"({"status":"Thinking","step":{"id":"think2","kind":"think","more":"why"}})",
                            R"({"step":{"id":"think2","done":true}})",
                            R"({"text":"!"})",
                            R"({"tokens":25})",
                        }));
  EXPECT_EQ(s.text(), "Hi  there!");
  EXPECT_TRUE(tally.text_seen);
  EXPECT_EQ(tally.prompt_tokens, 40u);
  EXPECT_EQ(tally.prompt_messages, 3u);
}

// A value returned by take is the message that ends the stream, and an empty optional means carry
// on. The error may be an object with a message or a bare string; an object without a message
// falls back to "an error".
TEST(LocalStream, ErrorEventsEndTheStream) {
  struct Case {
    const char* event;
    const char* text;
  } cases[] = {
      {R"({"error":{"message":"out of memory"}})", "GPU box stopped: out of memory"},
      {R"({"error":"model crashed"})", "GPU box stopped: model crashed"},
      {R"({"error":{"code":3}})", "GPU box stopped: an error"},
  };
  for (const auto& c : cases) {
    Collected news;
    TurnTally tally;
    ChatStream s(news.fn(), tally, "GPU box", 1);
    EXPECT_EQ(s.take(parsed(c.event)), std::optional<std::string>(c.text));
  }
  Collected news;
  TurnTally tally;
  ChatStream s(news.fn(), tally, "GPU box", 1);
  // Some servers might send the key with every event, so a null error must not stop the stream.
  EXPECT_FALSE(s.take(parsed(R"({"error":null,"choices":[{"delta":{"content":"ok"}}]})")));
}

// Names and arguments arrive in fragments and are concatenated per call: "read_" and "file" make
// read_file.
TEST(LocalStream, ToolCallsFromTheirDeltas) {
  Collected news;
  TurnTally tally;
  ChatStream s(news.fn(), tally, "GPU box", 1);
  const char* events[] = {
      // Hand-made deltas without an index extend the last call.
      R"({"choices":[{"delta":{"tool_calls":[{"id":"c1","function":{"name":"read_","arguments":"{\"pa"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"file","arguments":"th\":\"a\"}"}}]}}]})",
      // An index further on makes the calls up to it; the empty ones go at the end.
      R"({"choices":[{"delta":{"tool_calls":[{"index":3,"id":"","function":{"name":"list_files","arguments":{"b":1,"a":2}}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"function":{"arguments":"ignored"}}]}}]})",
  };
  // Index 3 creates slots 1 to 3 after c1. Slots 1 and 2 stay empty and are gone after finish, so
  // four slots become two calls.
  for (const char* e : events) EXPECT_FALSE(s.take(parsed(e)));
  s.finish();
  auto& calls = s.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "c1");
  EXPECT_EQ(calls[0].name, "read_file");
  EXPECT_EQ(calls[0].arguments, R"({"path":"a"})");
  EXPECT_EQ(calls[1].id, "");
  EXPECT_EQ(calls[1].name, "list_files");
  // Arguments sent as an object are serialized in their own key order, not sorted. Index -1 acts
  // like a missing index, so its text is appended to the last call in spite of reading "ignored".
  EXPECT_EQ(calls[1].arguments, R"({"b":1,"a":2}ignored)");
  EXPECT_TRUE(news.items.empty());
}

// Asking for usage adds stream_options, and an empty tool list leaves out the tools key instead of
// sending an empty array.
TEST(LocalTurn, RequestBodyKeysInOrderAndOnlyWhenOn) {
  json::array messages{json::object{{"role", "system"}, {"content", "s"}}};
  json::array tools{json::object{{"type", "function"}}};
  EXPECT_EQ(to_json(chat_request_body("qwen", messages, true, tools)),
            R"({"model":"qwen","stream":true,"messages":[{"role":"system","content":"s"}],)"
            R"("stream_options":{"include_usage":true},"tools":[{"type":"function"}]})");
  EXPECT_EQ(to_json(chat_request_body("qwen", messages, false, {})),
            R"({"model":"qwen","stream":true,"messages":[{"role":"system","content":"s"}]})");
}

// The first flag adds both the mention of the file tools and the advice to send without a folder;
// the second switches to the wording for Ollama's settings. Sizes are shown in units of 1024, so
// 8192 reads as 8k.
TEST(LocalTurn, ContextTextsSayHowToFixIt) {
  EXPECT_EQ(context_overflow_text("qwen3", 8192, 7900, true, false, "GPU box"),
            "qwen3 has a 8k memory (8192 tokens), and this chat with the file tools already needs about 7900 "
            "tokens. "
            "The server would cut something off without telling you. To fix it, raise its context length to "
            "64k in GPU box, "
            "or send this without a folder.");
  EXPECT_EQ(context_overflow_text("llama3", 4096, 4000, false, true, "Ollama"),
            "llama3 has a 4k memory (4096 tokens), and this chat already needs about 4000 tokens. "
            "The server would cut something off without telling you. To fix it, set Context length to 64k in "
            "Ollama's settings.");
}
