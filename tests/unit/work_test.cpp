/*
 * Pins the rows the chat shows for tool calls, from single blocks up to a whole recorded run. JSON
 * literals are parsed, passed to the function under test and mostly compared as serialized text,
 * so key order and left-out keys count as much as values. The same rules for names, kinds, input
 * text and cutting are met again at each level: in one block, in a whole line, and in calls handed
 * over by an agent reader. The last tests cover the plain sentences made for our own tools and
 * their failures.
 */
#include "tools/work.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "engines/agent_steps.h"
#include "test_support.h"

using namespace corvella;
using namespace corvella::team;

namespace {

json::value parsed(std::string_view text) { return parse_json(text).value(); }

// "none" is not valid JSON, so a dropped block cannot be mistaken for a row.
std::string shown(const std::optional<json::object>& item) { return item ? to_json(*item) : "none"; }

// Gives the whole array as text, so a line without calls shows as "[]" rather than "none".
std::string lines_news(std::string_view line) { return to_json(message_tool_uses(parsed(line))); }

// A space and an ellipsis. The mark comes on top of the limit: a text cut to 3 characters ends up
// 5 long.
const std::string mark = " \xE2\x80\xA6";
// It takes four bytes in UTF-8 and two units in UTF-16, so counting it as one shows that limits
// are in code points.
const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, outside the Basic Multilingual Plane

}  // namespace

// White space is trimmed before counting, which is why "  \n abc \t" fits a limit of 3 and gets no
// mark. A cut never splits a character: with limit 2, the accented word of four characters in six
// bytes keeps its first two characters, which are three bytes.
TEST(WorkSteps, CutToChars) {
  struct Case {
    std::string text;
    // Counted in characters, not bytes. A text of exactly this length is left whole.
    std::size_t n;
    std::string cut;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc" + mark},
      {"  \n abc \t", 3, "abc"},
      // U+3000 and U+00A0 are Unicode white space as well.
      {"\xE3\x80\x80" "abc\xC2\xA0", 3, "abc"},
      {" \t\n ", 3, ""},
      {"", 3, ""},
      {"ab" + emoji + "cd", 3, "ab" + emoji + mark},
      {"ab" + emoji + "cd", 2, "ab" + mark},
      {emoji + emoji, 2, emoji + emoji},
      {"\xC3\xA9t\xC3\xA9s", 2, "\xC3\xA9t" + mark},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_to_chars(c.text, c.n), c.cut) << c.text << " / " << c.n;
}

// The prefix must match in full, including its last two underscores. It is taken off before the
// kind is looked up and before the list of dropped calls is checked, so "mcp__corvella__checklist"
// is dropped as "checklist". A call without a string name gives no row, while an empty name left
// after the prefix still does.
TEST(WorkSteps, NamesKindsAndDroppedCalls) {
  struct Case {
    const char* block;
    // Keys come in the order id, name, kind, state, mcp, input. The mcp and input keys are left
    // out, not set to false or empty, when they do not apply.
    const char* item;
  } cases[] = {
      {R"({"type":"tool_use","id":"t1","name":"mcp__corvella__read_file","input":{"path":"a.txt"}})",
       R"({"tool":{"id":"t1","name":"read_file","kind":"read","state":"run","mcp":true,"input":"a.txt"}})"},
      // Another tool server's tools keep their whole name and are not ours.
      {R"({"type":"tool_use","id":"t1","name":"mcp__other__read_file"})",
       R"({"tool":{"id":"t1","name":"mcp__other__read_file","kind":"other","state":"run"}})"},
      {R"({"type":"tool_use","id":"t1","name":"mcp__corvella__"})",
       R"({"tool":{"id":"t1","name":"","kind":"other","state":"run","mcp":true}})"},
      {R"({"type":"tool_use","id":"t1","name":"mcp__corvella_list_files"})",
       R"({"tool":{"id":"t1","name":"mcp__corvella_list_files","kind":"other","state":"run"}})"},
      // One name of each kind; the match is exact and case-sensitive.
      {R"({"type":"tool_use","id":1,"name":"MultiEdit"})", R"({"tool":{"id":1,"name":"MultiEdit","kind":"edit","state":"run"}})"},
      {R"({"type":"tool_use","id":2,"name":"Glob"})", R"({"tool":{"id":2,"name":"Glob","kind":"find","state":"run"}})"},
      {R"({"type":"tool_use","id":3,"name":"Bash"})", R"({"tool":{"id":3,"name":"Bash","kind":"run","state":"run"}})"},
      {R"({"type":"tool_use","id":4,"name":"WebFetch"})", R"({"tool":{"id":4,"name":"WebFetch","kind":"web","state":"run"}})"},
      {R"({"type":"tool_use","id":5,"name":"Task"})", R"({"tool":{"id":5,"name":"Task","kind":"agent","state":"run"}})"},
      {R"({"type":"tool_use","id":6,"name":"mcp__corvella__make_picture"})",
       R"({"tool":{"id":6,"name":"make_picture","kind":"make","state":"run","mcp":true}})"},
      {R"({"type":"tool_use","id":7,"name":"bash"})", R"({"tool":{"id":7,"name":"bash","kind":"other","state":"run"}})"},
      {R"({"type":"tool_use","id":8,"name":"Read "})", R"({"tool":{"id":8,"name":"Read ","kind":"other","state":"run"}})"},
      // A missing id is null; an id of any type is passed on as it stands.
      {R"({"type":"tool_use","name":"Read"})", R"({"tool":{"id":null,"name":"Read","kind":"read","state":"run"}})"},
      {R"({"type":"tool_use","id":{"n":1},"name":"Read"})",
       R"({"tool":{"id":{"n":1},"name":"Read","kind":"read","state":"run"}})"},
      // Shown elsewhere: plans, checklists, web searches, questions to the user.
      {R"({"type":"tool_use","id":"t1","name":"TodoWrite","input":{"todos":[]}})", "none"},
      {R"({"type":"tool_use","id":"t1","name":"mcp__corvella__checklist"})", "none"},
      {R"({"type":"tool_use","id":"t1","name":"WebSearch","input":{"query":"q"}})", "none"},
      {R"({"type":"tool_use","id":"t1","name":"mcp__corvella__wait_for_user"})", "none"},
      {R"({"type":"tool_use","id":"t1","name":"TaskUpdate"})", "none"},
      // Not a call.
      {R"({"id":"t1","name":"Read"})", "none"},
      {R"({"type":"TOOL_USE","id":"t1","name":"Read"})", "none"},
      {R"({"type":"tool_result","id":"t1","name":"Read"})", "none"},
      {R"({"type":"tool_use","id":"t1"})", "none"},
      {R"({"type":"tool_use","id":"t1","name":7})", "none"},
      {R"("tool_use")", "none"},
      {"null", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(tool_use_step(parsed(c.block))), c.item) << c.block;
}

TEST(WorkSteps, InputText) {
  // Exactly at the limit, so this text stays whole and one more character brings the mark. In the
  // compact JSON case the opening {"x":" uses 6 of the 300 characters, which leaves room for 294
  // letters.
  const std::string a300(300, 'a');
  struct Case {
    // An input that is itself a JSON string carries its own quotes inside the literal. Such text
    // is parsed once more where possible: the quoted word loses its inner quotes, and broken JSON
    // is shown as it stands.
    std::string input;  // JSON
    std::string text;
  } cases[] = {
      {R"({"file_path":"docs/a.md","start":10,"end":20})", "docs/a.md (lines 10 to 20)"},
      {R"({"file_path":"docs/a.md","start":10})", "docs/a.md (from line 10)"},
      {R"({"file_path":"docs/a.md","end":20})", "docs/a.md"},
      {R"({"file_path":"docs/a.md","start":-1,"end":20})", "docs/a.md"},
      {R"({"file_path":"docs/a.md","start":1.5,"end":20})", "docs/a.md"},
      {R"({"file_path":"docs/a.md","start":10,"end":-2})", "docs/a.md (from line 10)"},
      {R"({"file_path":"docs/a.md","start":"10"})", "docs/a.md"},
      {R"({"file_path":"docs/a.md","start":10.0,"end":12})", "docs/a.md (lines 10 to 12)"},
      {R"({"file_path":"docs/a.md","start":0,"end":0})", "docs/a.md (lines 0 to 0)"},
      // The keys are tried in their own order, not the object's; an empty or ill-typed value is passed over.
      {R"({"path":"","pattern":"needle"})", "needle"},
      {R"({"query":"q","path":"p"})", "p"},
      {R"({"path":5,"url":"https://e.org"})", "https://e.org"},
      {R"({"path":null,"file_path":{"x":1},"CommandLine":"make"})", "make"},
      {R"({"Prompt":"big","prompt":"small"})", "small"},
      {R"({"path":"  spaced  "})", "spaced"},
      // An array gives its words and ends the search, even when none of them is a word.
      {R"({"command":["bash","-lc","ls"]})", "bash -lc ls"},
      {R"({"command":["a",3,null,"b"]})", "a b"},
      {R"({"command":["git","","log"]})", "git  log"},
      {R"({"command":[1,2],"query":"q"})", ""},
      {R"({"command":[],"query":"q"})", ""},
      // Arguments given as JSON text.
      {R"("{\"path\":\"a\"}")", "a"},
      {R"("hello")", "hello"},
      {R"("null")", ""},
      {R"("   ")", ""},
      {R"("42")", "42"},
      {R"("\"quoted\"")", "quoted"},
      {R"("{\"path\":")", R"({"path":)"},
      // Nothing telling: the arguments' compact JSON, or nothing for null and {}.
      {"{}", ""},
      {"null", ""},
      {R"({"x": 1})", R"({"x":1})"},
      {R"({"path":""})", R"({"path":""})"},
      {"7", "7"},
      {"true", "true"},
      {R"([1, "a"])", R"([1,"a"])"},
      {"[]", "[]"},
      // Cut to 300 characters; a line range goes after the mark.
      {R"({"prompt":")" + a300 + R"("})", a300},
      {R"({"prompt":")" + a300 + R"(b"})", a300 + mark},
      {R"({"path":")" + a300 + R"(b","start":1,"end":2})", a300 + mark + " (lines 1 to 2)"},
      {R"({"text":")" + std::string(299, 'a') + emoji + emoji + R"("})", std::string(299, 'a') + emoji + mark},
      {R"({"x":")" + a300 + R"("})", R"({"x":")" + std::string(294, 'a') + mark},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_input_text(parsed(c.input)), c.text) << c.input;
}

// Here the caller says whether the tool is ours, so mcp follows that flag and not a name prefix.
// Output is trimmed and left out when blank, as with " \n " in the second case. A parent is
// written whenever one is given, even an empty one, and a null id stays null.
TEST(WorkSteps, ACallAsAnEngineGivesIt) {
  // 2999 letters and the emoji make 3000 characters, the limit for output, so "tail" is what gets
  // cut. Counting bytes would cut earlier and split the emoji.
  const std::string long_out = std::string(2999, 'o') + emoji + "tail";
  struct Case {
    json::object item;
    std::string expected;
  } cases[] = {
      {tool_call_step("c1", "commandExecution", false, parsed(R"({"command":"ls -la","cwd":"/w"})"), "done",
                      "  total 0\n  "),
       R"({"tool":{"id":"c1","name":"commandExecution","kind":"run","state":"done","input":"ls -la","out":"total 0"}})"},
      {tool_call_step("c2", "read_file", true, parsed(R"({"path":"a"})"), "failed", " \n ", "agent-1"),
       R"({"tool":{"id":"c2","name":"read_file","kind":"read","state":"failed","mcp":true,"input":"a","parent":"agent-1"}})"},
      {tool_call_step(nullptr, "spawnAgent", false, nullptr, "run", std::nullopt, ""),
       R"({"tool":{"id":null,"name":"spawnAgent","kind":"agent","state":"run","parent":""}})"},
      {tool_call_step("c3", "fileChange", false, parsed("{}"), "done", long_out),
       R"({"tool":{"id":"c3","name":"fileChange","kind":"edit","state":"done","out":")" + std::string(2999, 'o') +
           emoji + mark + R"("}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.item), c.expected);
}

// A result row has no name or kind, only the id of its call, the new state and any output. The
// state is "failed" only for a boolean true in is_error; the string "yes" still gives "done". In a
// content array the texts are joined by line breaks, empty ones are skipped and an image becomes
// "[a picture]". An object gives its "output", and one holding only "stderr" gives no out key.
TEST(WorkSteps, Results) {
  struct Case {
    const char* block;
    const char* item;
  } cases[] = {
      {R"({"type":"tool_result","tool_use_id":"t1","is_error":true,"content":"No such file"})",
       R"({"tool":{"id":"t1","state":"failed","out":"No such file"}})"},
      {R"({"type":"tool_result","tool_use_id":"t1","is_error":"yes","content":"x"})",
       R"({"tool":{"id":"t1","state":"done","out":"x"}})"},
      {R"({"type":"tool_result","tool_use_id":"t1","is_error":false,"content":" \n\t "})",
       R"({"tool":{"id":"t1","state":"done"}})"},
      {R"({"type":"tool_result","tool_use_id":"t1","content":null})", R"({"tool":{"id":"t1","state":"done"}})"},
      {R"({"type":"tool_result","tool_use_id":"t1"})", R"({"tool":{"id":"t1","state":"done"}})"},
      {R"({"type":"tool_result","content":"x"})", R"({"tool":{"id":null,"state":"done","out":"x"}})"},
      {R"({"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"one"},{"type":"text","text":""},
          {"type":"image","source":{"data":"AAAA"}},{"type":"text","text":"two"}]})",
       R"({"tool":{"id":"t1","state":"done","out":"one\n[a picture]\ntwo"}})"},
      {R"({"type":"tool_result","tool_use_id":"t1","content":{"output":"  built  "}})",
       R"({"tool":{"id":"t1","state":"done","out":"built"}})"},
      {R"({"type":"tool_result","tool_use_id":"t1","content":{"stderr":"x"}})", R"({"tool":{"id":"t1","state":"done"}})"},
      {R"({"type":"tool_result","tool_use_id":"t1","content":12})", R"({"tool":{"id":"t1","state":"done","out":"12"}})"},
      {R"({"type":"tool_use","tool_use_id":"t1","content":"x"})", "none"},
      {R"({"tool_use_id":"t1","content":"x"})", "none"},
      {"[]", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(tool_result_step(parsed(c.block))), c.item) << c.block;

  // One character over the limit, so exactly one is replaced by the mark. It stands apart from the
  // table because the rows there are plain literals.
  std::string long_text(3001, 'x');
  auto item = tool_result_step(parsed(R"({"type":"tool_result","tool_use_id":"t","content":")" + long_text + R"("})"));
  // Stops the test on an empty result, since the next line dereferences item.
  ASSERT_TRUE(item);
  EXPECT_EQ(item->at("tool").at("out").as_string(), std::string(3000, 'x') + mark);
}

// The line's type decides which blocks are read: tool_use in "assistant" lines and tool_result in
// "user" lines. The content must be an array, so a lone block object gives no rows even when it is
// well formed. A parent is added to a call only when parent_tool_use_id is a string; null and 7
// are passed over.
TEST(WorkSteps, WholeLines) {
  struct Case {
    const char* line;
    const char* items;
  } cases[] = {
      // A dropped block gives no row; the blocks keep their order.
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"a","name":"TodoWrite","input":{"todos":[]}},
          {"type":"text","text":"Reading"},{"type":"tool_use","id":"b","name":"Read","input":{"file_path":"x.md"}},
          {"type":"tool_use","id":"c","name":"Grep","input":{"pattern":"TODO"}}]}})",
       R"([{"tool":{"id":"b","name":"Read","kind":"read","state":"run","input":"x.md"}},)"
       R"({"tool":{"id":"c","name":"Grep","kind":"find","state":"run","input":"TODO"}}])"},
      // The result of a dropped call alone opens no row: it carries neither name nor kind.
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"a","content":"Todos updated"}]}})",
       R"([{"tool":{"id":"a","state":"done","out":"Todos updated"}}])"},
      // A sub-agent's calls carry its id; results never do.
      {R"({"type":"assistant","parent_tool_use_id":"toolu_task","message":{"content":[
          {"type":"tool_use","id":"s1","name":"Glob","input":{"pattern":"**/*.h"}}]}})",
       R"([{"tool":{"id":"s1","name":"Glob","kind":"find","state":"run","input":"**/*.h","parent":"toolu_task"}}])"},
      {R"({"type":"user","parent_tool_use_id":"toolu_task","message":{"content":[
          {"type":"tool_result","tool_use_id":"s1","content":"a.h"}]}})",
       R"([{"tool":{"id":"s1","state":"done","out":"a.h"}}])"},
      {R"({"type":"assistant","parent_tool_use_id":null,"message":{"content":[{"type":"tool_use","id":"s1","name":"LS"}]}})",
       R"([{"tool":{"id":"s1","name":"LS","kind":"find","state":"run"}}])"},
      {R"({"type":"assistant","parent_tool_use_id":7,"message":{"content":[{"type":"tool_use","id":"s1","name":"LS"}]}})",
       R"([{"tool":{"id":"s1","name":"LS","kind":"find","state":"run"}}])"},
      // Blocks of the other side's kind are not read.
      {R"({"type":"assistant","message":{"content":[{"type":"tool_result","tool_use_id":"a","content":"x"}]}})", "[]"},
      {R"({"type":"user","message":{"content":[{"type":"tool_use","id":"a","name":"Read"}]}})", "[]"},
      // Lines that hold no calls.
      {R"({"type":"user","message":{"content":"Change the greeting"}})", "[]"},
      {R"({"type":"assistant","message":{"content":{"type":"tool_use","id":"a","name":"Read"}}})", "[]"},
      {R"({"type":"assistant","message":null})", "[]"},
      {R"({"type":"assistant"})", "[]"},
      {R"({"message":{"content":[{"type":"tool_use","id":"a","name":"Read"}]}})", "[]"},
      {R"({"type":7,"message":{"content":[{"type":"tool_use","id":"a","name":"Read"}]}})", "[]"},
      {R"({"type":"system","message":{"content":[{"type":"tool_use","id":"a","name":"Read"}]}})", "[]"},
      {R"([{"type":"assistant"}])", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_news(c.line), c.items) << c.line;
}

// The lines Claude Code wrote in a real run against the loopback fake: our list_files, a search_files
// call with a 400-character text, a read_file of a missing file with a line range, then an answer.
TEST(WorkSteps, ARecordedClaudeCodeRun) {
  // The path starts from the source folder set at build time, so the test does not depend on the
  // working directory.
  std::istringstream lines(
      corvella::test::read_file(std::filesystem::path(CORVELLA_SOURCE_DIR) / "tests/unit/fixtures/claude_tool_run.jsonl"));
  std::vector<std::string> items;
  // Counts every line read, including those that give no rows.
  std::size_t read = 0;
  for (std::string line; std::getline(lines, line); ++read) {
    // One line may give several rows; flattening them keeps the order in which they would reach
    // the chat.
    for (const auto& item : message_tool_uses(parsed(line))) items.push_back(to_json(item));
  }
  // Tells a missing or shortened recording apart from a change in the rows.
  ASSERT_GT(read, 30u);
  // Rebuilds the start of the recorded search text. The loop stops after 43 repeats of 7
  // characters, which is 301.
  std::string needles;
  while (needles.size() < 300) needles += "needle ";
  // Drops the last space, leaving 300 characters that end in "needle". The only space before the
  // ellipsis is then the mark's own.
  needles.resize(300);
  // Each call is followed by its result under the same id. The list_files call has no input key
  // because its arguments tell nothing. The read_file row needs the R"x( form, since the text
  // holds a closing bracket followed by a quote, which would end a plain raw string early.
  const std::vector<std::string> expected = {
      R"({"tool":{"id":"toolu_list","name":"list_files","kind":"find","state":"run","mcp":true}})",
      R"({"tool":{"id":"toolu_list","state":"done","out":"more.md\nnotes.txt"}})",
      R"({"tool":{"id":"toolu_search","name":"search_files","kind":"find","state":"run","mcp":true,"input":")" +
          needles + mark + R"("}})",
      R"({"tool":{"id":"toolu_search","state":"done","out":"No matches."}})",
      R"x({"tool":{"id":"toolu_read","name":"read_file","kind":"read","state":"run","mcp":true,"input":"gone.txt (lines 2 to 3)"}})x",
      R"({"tool":{"id":"toolu_read","state":"failed","out":"There is no file called gone.txt"}})",
  };
  EXPECT_EQ(items, expected);
}

// The Codex and agent-protocol readers hand their calls over in their own words: "running" becomes the
// row's "run", the output is made text, and only a call of our own server is marked mcp; a failed call
// of ours also gets the chat's line with its sentence.
TEST(WorkSteps, AgentToolCallsBecomeRows) {
  struct Case {
    // In order: id, tool name, state, arguments, output, and whether the tool is our own.
    engines::AgentToolCall call;
    // Everything the sink receives for one call, in order: the tool row first, then the failure
    // line if there is one.
    std::vector<std::string> sent;
  };
  // An empty id becomes null in the row. The second and fourth calls are ours and get the mcp
  // mark, but only the failed one adds a step, whose parent is the call's own id. The failed
  // "search" call is not ours, so its row stands alone.
  const std::vector<Case> cases = {
      {{"item_1", "commandExecution", "running", parsed(R"({"command":"cargo test"})"), nullptr, false},
       {R"({"tool":{"id":"item_1","name":"commandExecution","kind":"run","state":"run","input":"cargo test"}})"}},
      {{"item_2", "read_file", "done", parsed(R"({"path":"a.txt"})"),
        parsed(R"({"content":[{"type":"text","text":"hello"}]})"), true},
       {R"({"tool":{"id":"item_2","name":"read_file","kind":"read","state":"done","mcp":true,"input":"a.txt","out":"hello"}})"}},
      {{"", "search", "failed", nullptr, json::value("no such folder"), false},
       {R"({"tool":{"id":null,"name":"search","kind":"other","state":"failed","out":"no such folder"}})"}},
      {{"item_3", "write_file", "failed", parsed(R"({"path":"b.txt"})"), json::value("Give the text"), true},
       {R"({"tool":{"id":"item_3","name":"write_file","kind":"edit","state":"failed","mcp":true,"input":"b.txt","out":"Give the text"}})",
        R"({"step":{"id":"item_3","kind":"failed","text":"Writing b.txt did not work: Give the text","done":true,"parent":"item_3"}})"}},
  };
  for (const auto& c : cases) {
    // New for each case, so rows from one call cannot hide a missing row in the next.
    std::vector<std::string> sent;
    engines::agent_tool_call([&](const json::value& item) { sent.push_back(to_json(item)); }, c.call);
    // Compared as soon as the call returns, so the rows must be handed to the sink before then,
    // not later from another thread.
    EXPECT_EQ(sent, c.sent);
  }
  engines::agent_tool_call(engines::NewsFn{}, cases[0].call);  // no sink: nothing happens
}

// Our own tools in the chat's words: what they work on when the arguments tell, else a plain stand-in.
TEST(WorkSteps, OwnCallsInPlainWordsAndTheirFailures) {
  // Only some tools name what they work on. A picture's prompt and a browser's address are left
  // out of the sentence, and mcp_call names the server but neither the tool nor the path nested in
  // its arguments. Null arguments read like empty ones, and a server that is not a string becomes
  // "another app". An unknown tool is shown by its bare name, with its path ignored.
  struct Case {
    // The bare name, with no server prefix.
    const char* name;
    const char* input;
    const char* doing;
  } cases[] = {
      {"read_file", R"({"path":"src/cart.py","start":2,"end":4})", "Reading src/cart.py (lines 2 to 4)"},
      {"write_file", "{}", "Writing a file"},
      {"write_file", "null", "Writing a file"},
      {"search_files", R"({"text":"total"})", "Searching the files for total"},
      {"run_command", R"({"name":"tests"})", "Running tests"},
      {"list_files", "{}", "Looking through the folder"},
      {"mcp_call", R"({"server":"Notes","tool":"add","arguments":{"path":"x"}})", "Using Notes"},
      {"mcp_tools", R"({"server":7})", "Listing the tools of another app"},
      {"make_picture", R"({"prompt":"A red dot"})", "Making the picture"},
      {"browser_open", R"({"url":"https://example.com"})", "Using the browser"},
      {"future_tool", R"({"path":"a"})", "Using future_tool"},
  };
  for (const auto& c : cases) EXPECT_EQ(own_call_doing(c.name, parsed(c.input)), c.doing) << c.name << " " << c.input;

  // A blank reason leaves the sentence without a colon. The id keeps its JSON type and is repeated
  // as the parent.
  EXPECT_EQ(to_json(failed_call_step(json::value(7), "Deleting a.txt", "  ")),
            R"({"step":{"id":7,"kind":"failed","text":"Deleting a.txt did not work","done":true,"parent":7}})");
  // The limit of 3000 applies to the reason alone, not to the whole sentence: 4000 letters become
  // 3000 and the mark. Searching up to the closing quote also proves that nothing follows the
  // mark.
  std::string step = to_json(failed_call_step(json::value("c"), "Reading a", std::string(4000, 'x')));
  EXPECT_NE(step.find("did not work: " + std::string(3000, 'x') + mark + "\""), std::string::npos);
}
