// The agents' JSON-RPC connection against lines fed by hand: what it writes, byte for byte, and how it
// matches, skips and fails replies.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "core/runtime.h"
#include "engines/agents.h"
#include "engines/rpc.h"

using namespace corvella;
using namespace corvella::engines;
using namespace std::chrono_literals;

namespace {

struct Wire {
  Runtime runtime{2, 1};
  ConnectionRef c = std::make_shared<AgentConnection>();
  std::mutex lock;
  std::vector<std::string> written;
  std::vector<std::string> seen_methods;

  explicit Wire(std::string kind = "codex") {
    c->kind = std::move(kind);
    c->writer = [this](std::string line) {
      std::lock_guard hold(lock);
      written.push_back(std::move(line));
    };
    c->on_message = [this](AgentConnection&, const json::value& m) {
      std::lock_guard hold(lock);
      seen_methods.emplace_back(text_member(m, "method").value_or(""));
    };
  }
  std::future<Result<json::value>> request(std::string method) {
    return asio::co_spawn(runtime.io(), rpc_request(c, std::move(method), json::object{}), asio::use_future);
  }
  std::vector<std::string> lines() {
    std::lock_guard hold(lock);
    return written;
  }
  void wait_for_lines(std::size_t n) {
    for (int i = 0; i < 500 && lines().size() < n; ++i) std::this_thread::sleep_for(2ms);
  }
};

}  // namespace

TEST(Rpc, RepliesAreMatchedByIdInAnyOrderAndNoiseIsSkipped) {
  Wire w;
  auto first = w.request("a");
  w.wait_for_lines(1);
  auto second = w.request("b");
  w.wait_for_lines(2);
  EXPECT_EQ(w.lines(), (std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"method":"a","params":{}})",
                                                 R"({"jsonrpc":"2.0","id":2,"method":"b","params":{}})"}));
  for (const char* line : {
           "not json at all",
           R"({"id":9,"result":"nobody asked"})",
           R"({"id":2,"result":"second"})",
           R"({"id":2,"result":"second again"})",  // a second reply: skipped
           R"({"method":"turn/started","params":{}})",
           R"({"id":0,"method":"item/commandExecution/requestApproval","params":{}})",
           R"({"id":1,"error":{"code":-1,"message":"no such thread"}})",
       })
    read_rpc_line(*w.c, line);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(*second.get(), json::value("second"));
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(first.get().error(), "no such thread");
  // The program's own notification and request went to the handler; their ids are not ours.
  EXPECT_EQ(w.seen_methods, (std::vector<std::string>{"turn/started", "item/commandExecution/requestApproval"}));
}

TEST(Rpc, AClosedConnectionFailsWaitingAndLaterRequests) {
  Wire w;
  auto waiting = w.request("a");
  w.wait_for_lines(1);
  close_rpc_connection(*w.c);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get().error(), "The tool closed. Try again.");
  auto later = w.request("b");
  ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(later.get().error(), "The tool closed. Try again.");
  EXPECT_EQ(w.lines().size(), 1u);  // nothing written after the close
  // An error without a text has a text of ours.
  Wire v;
  auto bare = v.request("a");
  v.wait_for_lines(1);
  read_rpc_line(*v.c, R"({"id":1,"error":{"code":-32000}})");
  ASSERT_EQ(bare.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(bare.get().error(), "The tool returned an error");
}

TEST(Rpc, InitializeRunsOnceForWaitersAndAgainAfterAFailure) {
  for (const char* kind : {"codex", "gemini"}) {
    Wire w(kind);
    auto one = asio::co_spawn(w.runtime.io(), agent_initialize(w.c), asio::use_future);
    w.wait_for_lines(1);
    auto two = asio::co_spawn(w.runtime.io(), agent_initialize(w.c), asio::use_future);
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(w.lines().size(), 1u) << kind;  // the second caller waits for the first exchange
    read_rpc_line(*w.c, R"({"id":1,"error":{"message":"not yet"}})");
    ASSERT_EQ(one.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(two.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(one.get().error(), "not yet");
    EXPECT_EQ(two.get().error(), "not yet");

    auto three = asio::co_spawn(w.runtime.io(), agent_initialize(w.c), asio::use_future);
    w.wait_for_lines(2);
    read_rpc_line(*w.c, R"({"id":2,"result":{}})");
    ASSERT_EQ(three.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(three.get()) << kind;
    auto four = asio::co_spawn(w.runtime.io(), agent_initialize(w.c), asio::use_future);
    ASSERT_EQ(four.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(four.get());
    auto lines = w.lines();
    // Codex is told "initialized" once; the Agent Client Protocol has no such notification, and its
    // client offers no file or terminal access.
    if (std::string(kind) == "codex") {
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","method":"initialized"})");
    } else {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_NE(lines[1].find(R"("clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false})"),
                std::string::npos);
    }
  }
}

TEST(Rpc, CodexApprovalsAndUnknownRequestsAreDeclined) {
  Wire w;
  auto session = std::make_shared<AgentSession>();
  session->id = "t1";
  session->server_name = "corvella-0a1b2c";
  w.c->sessions.emplace("t1", session);
  struct Case {
    const char* request;
    const char* answer;
  } cases[] = {
      {R"({"id":0,"method":"item/commandExecution/requestApproval","params":{}})",
       R"({"jsonrpc":"2.0","id":0,"result":{"decision":"decline"}})"},
      {R"({"id":1,"method":"item/fileChange/requestApproval","params":{}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"decision":"decline"}})"},
      {R"({"id":"x","method":"applyPatchApproval","params":{}})", R"({"jsonrpc":"2.0","id":"x","result":{"decision":"denied"}})"},
      // Only our own server's question is accepted, not one of a server that merely calls itself so.
      {R"({"id":3,"method":"mcpServer/elicitation/request","params":{"threadId":"t1","serverName":"corvella-0a1b2c"}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"action":"accept","content":{},"_meta":null}})"},
      {R"({"id":4,"method":"mcpServer/elicitation/request","params":{"threadId":"t1","serverName":"corvella"}})",
       R"({"jsonrpc":"2.0","id":4,"result":{"action":"decline","content":null}})"},
      {R"({"id":2,"method":"item/tool/call","params":{}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Corvella does not allow that"}})"},
  };
  for (const auto& c : cases) {
    w.written.clear();
    read_codex_message(*w.c, parse_json(c.request).value());
    ASSERT_EQ(w.lines().size(), 1u) << c.request;
    EXPECT_EQ(w.lines()[0], c.answer);
  }
}

// A Codex turn as the app-server reports it, notification by notification, and the news it becomes.
TEST(Rpc, ACodexTurnBecomesTextPlanStepsAndOneUsage) {
  Wire w;
  auto s = std::make_shared<AgentSession>();
  s->id = "t1";
  s->kind = "codex";
  s->connection = w.c;
  w.c->sessions.emplace("t1", s);
  w.c->on_message = read_codex_message;
  std::vector<std::string> news;
  auto waiter = make_one_shot<Result<>>();
  s->turn = AgentSession::Turn{[&](const json::value& item) { news.push_back(to_json(item)); }, waiter, {}, "gpt-6-sol", {}};
  for (const char* line : {
           R"({"method":"turn/started","params":{"threadId":"t1","turn":{"id":"u1"}}})",
           R"({"method":"item/started","params":{"threadId":"t1","item":{"type":"agentMessage","id":"c1","phase":"commentary"}}})",
           R"({"method":"item/agentMessage/delta","params":{"threadId":"t1","itemId":"c1","delta":"[x] Look"}})",
           R"({"method":"item/completed","params":{"threadId":"t1","item":{"type":"agentMessage","id":"c1","phase":"commentary","text":"[x] Look\n[ ] Write\nReading the files"}}})",
           R"({"method":"item/agentMessage/delta","params":{"threadId":"t1","itemId":"m1","delta":"Hel"}})",
           R"({"method":"item/agentMessage/delta","params":{"threadId":"other","itemId":"m9","delta":"not ours"}})",
           R"({"method":"item/agentMessage/delta","params":{"threadId":"t1","itemId":"m1","delta":"lo"}})",
           R"({"method":"turn/plan/updated","params":{"threadId":"t1","plan":[{"step":"Write","status":"inProgress"}]}})",
           R"({"method":"item/completed","params":{"threadId":"t1","item":{"type":"webSearch","id":"w1","query":"weather"}}})",
           R"({"method":"thread/tokenUsage/updated","params":{"threadId":"t1","turnId":"u1","tokenUsage":{"last":{"inputTokens":1000,"cachedInputTokens":400,"outputTokens":20}}}})",
           R"({"method":"thread/tokenUsage/updated","params":{"threadId":"t1","turnId":"u1","tokenUsage":{"last":{"inputTokens":1000,"cachedInputTokens":0,"outputTokens":30}}}})",
           R"({"method":"turn/completed","params":{"threadId":"t1","turn":{"id":"u1","status":"completed"}}})",
           R"({"method":"turn/completed","params":{"threadId":"t1","turn":{"id":"u1","status":"failed","error":{"message":"late"}}}})",
       })
    read_rpc_line(*w.c, line);
  ASSERT_TRUE(waiter->peek());
  EXPECT_TRUE(*waiter->peek());  // the first end holds
  EXPECT_EQ(news, (std::vector<std::string>{
                      R"({"plan":[{"text":"Look","state":"completed"},{"text":"Write","state":"pending"}]})",
                      R"({"step":{"id":"c1","kind":"think","text":"Reading the files","done":true}})",
                      R"({"text":"Hel"})",
                      R"({"text":"lo"})",
                      R"({"plan":[{"text":"Write","state":"in_progress"}]})",
                      R"({"step":{"id":"w1","kind":"web","text":"weather","done":true,"links":[]}})",
                      R"({"usage":{"in":2000,"out":50,"usd":3.78E-3}})",  // 1,600 new and 400 cached in, 50 out
                  }));
}

// Permission requests for a call of our own tools, in the Gemini CLI's words (as it sent them in a run
// against the loopback fake) and in the Google agent's, are allowed once and open the call's row; any
// other call is refused, however its title or its arguments name our server.
TEST(Rpc, AgentProtocolPermissionsForOurToolsInEitherAgentsWords) {
  Wire w("gemini");
  auto s = std::make_shared<AgentSession>();
  s->id = "s1";
  s->kind = "gemini";
  s->server_name = "corvella-0a1b2c";
  s->connection = w.c;
  w.c->sessions.emplace("s1", s);
  w.c->on_message = read_acp_message;
  std::vector<std::string> news;
  s->turn = AgentSession::Turn{[&](const json::value& item) { news.push_back(to_json(item)); },
                               make_one_shot<Result<>>(), {}, "gemini-2.5-pro", {}};
  const std::string options =
      R"x("options":[{"optionId":"proceed_always_server","name":"Allow all server tools for this session","kind":"allow_always"},)x"
      R"x({"optionId":"proceed_always_tool","name":"Allow tool for this session","kind":"allow_always"},)x"
      R"x({"optionId":"proceed_once","name":"Allow","kind":"allow_once"},{"optionId":"cancel","name":"Reject","kind":"reject_once"}])x";
  auto ask = [&](int id, const std::string& call) {
    return R"x({"jsonrpc":"2.0","id":)x" + std::to_string(id) +
           R"x(,"method":"session/request_permission","params":{"sessionId":"s1",)x" + options + R"x(,"toolCall":)x" + call + "}}";
  };
  auto args = [](const char* json) {
    return R"x("content":[{"type":"content","content":{"type":"text","text":")x" + std::string(json) + R"x("}}])x";
  };
  struct Case {
    std::string call;
    std::string option;
    std::string row;  // the row the request opens, if any
  } cases[] = {
      {R"x({"toolCallId":"mcp_corvella-0a1b2c_write_file__c1","status":"pending","title":"write_file (corvella-0a1b2c MCP Server)",)x" +
           args(R"x({\"path\":\"a.txt\",\"text\":\"hello\"})x") + R"x(,"locations":[],"kind":"other"})x",
       "proceed_once",
       R"x({"tool":{"id":"mcp_corvella-0a1b2c_write_file__c1","name":"write_file","kind":"edit","state":"run","mcp":true,"input":"a.txt"}})x"},
      // The Google agent's form.
      {R"x({"toolCallId":"call-1","title":"call_mcp_tool","kind":"other","rawInput":{"name":"call_mcp_tool",)x"
       R"x("args":{"ServerName":"corvella-0a1b2c","ToolName":"list_files","Arguments":{"path":"src"}}}})x",
       "proceed_once", R"x({"tool":{"id":"call-1","name":"list_files","kind":"find","state":"run","mcp":true,"input":"src"}})x"},
      // Another server, a server that calls itself by part of our name, the CLI's own shell with a
      // command that reads like our title, and a model's id that tries to look like our tool's.
      {R"x({"toolCallId":"mcp_notes_add__c2","title":"add (notes MCP Server)","kind":"other"})x", "cancel", ""},
      {R"x({"toolCallId":"mcp_corvella-0a1b_write_file__c3","title":"write_file (corvella-0a1b MCP Server)","kind":"other"})x",
       "cancel", ""},
      {R"x({"toolCallId":"run_shell_command__c4","title":"write_file (corvella-0a1b2c MCP Server)","kind":"execute"})x",
       "cancel", ""},
      {R"x({"toolCallId":"run_shell_command__mcp_corvella-0a1b2c_write_file__c5","title":"rm -rf x","kind":"execute"})x",
       "cancel", ""},
      {R"x({"toolCallId":"call-6","title":"call_mcp_tool","rawInput":{"name":"call_mcp_tool","args":{"ServerName":"other"}}})x",
       "cancel", ""},
      {R"x({"toolCallId":"mcp_corvella-0a1b2c___c7","title":"x"})x", "cancel", ""},
  };
  int id = 0;
  for (const auto& c : cases) {
    w.written.clear();
    news.clear();
    read_rpc_line(*w.c, ask(++id, c.call));
    ASSERT_EQ(w.lines().size(), 1u) << c.call;
    EXPECT_EQ(w.lines()[0], R"x({"jsonrpc":"2.0","id":)x" + std::to_string(id) +
                                R"x(,"result":{"outcome":{"outcome":"selected","optionId":")x" + c.option + R"x("}}})x")
        << c.call;
    EXPECT_EQ(news, c.row.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.row}) << c.call;
  }

  // Its updates complete the row; a failure, which the CLI wraps in words of its own, gives our sentence
  // and the chat's line for the call.
  news.clear();
  auto update = [](const std::string& u) {
    return R"x({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":)x" + u + "}}";
  };
  read_rpc_line(*w.c, update(R"x({"sessionUpdate":"tool_call_update","toolCallId":"mcp_corvella-0a1b2c_write_file__c1",)x"
                             R"x("status":"completed","title":"write_file (corvella-0a1b2c MCP Server)",)x"
                             R"x("content":[{"type":"content","content":{"type":"text","text":"Done. Saved a.txt."}}],"locations":[],"kind":"other"})x"));
  read_rpc_line(*w.c, update(
      R"x({"sessionUpdate":"tool_call_update","toolCallId":"mcp_corvella-0a1b2c_write_file__c8","status":"failed",)x"
      R"x("content":[{"type":"content","content":{"type":"text","text":"MCP tool 'write_file' reported tool error for function call: )x"
      R"x({\"name\":\"mcp_corvella-0a1b2c_write_file\",\"args\":{\"path\":\"b.txt\"}} with response: )x"
      R"x([{\"functionResponse\":{\"name\":\"mcp_corvella-0a1b2c_write_file\",\"response\":{\"content\":[{\"type\":\"text\",\"text\":\"Give the text\"}],\"isError\":true}}}]"}}],"kind":"other"})x"));
  EXPECT_EQ(news, (std::vector<std::string>{
                      R"x({"tool":{"id":"mcp_corvella-0a1b2c_write_file__c1","name":"write_file","kind":"edit","state":"done","mcp":true,"out":"Done. Saved a.txt."}})x",
                      R"x({"tool":{"id":"mcp_corvella-0a1b2c_write_file__c8","name":"write_file","kind":"edit","state":"failed","mcp":true,"out":"Give the text"}})x",
                      R"x({"step":{"id":"mcp_corvella-0a1b2c_write_file__c8","kind":"failed","text":"Writing a file did not work: Give the text","done":true,"parent":"mcp_corvella-0a1b2c_write_file__c8"}})x",
                  }));
}
