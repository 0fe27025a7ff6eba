/*
 * Pins three small helpers with tables and literal JSON: which words name an engine, the exact
 * text of an RPC response, and whether a tool call goes to a given server.
 */
#include "core/kinds.h"

#include <gtest/gtest.h>

#include <string>

using namespace corvella;
using namespace corvella::engines;

// The match is exact, so case, spaces and a prefix all fail. The length 5 keeps the NUL after
// "auto", which a plain literal would drop.
TEST(Kinds, EngineKinds) {
  struct Case {
    std::string kind;
    bool known;
  } cases[] = {
      {"claude", true},  {"gemini", true},   {"codex", true}, {"local", true},
      {"auto", true},    {"Claude", false},  {" claude", false}, {"claude ", false},
      {"", false},       {"openai", false},  {"clau", false}, {std::string("auto\0", 5), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_engine_kind(c.kind), c.known) << c.kind;
}

TEST(Kinds, RpcResponseKeepsTheIdAsGiven) {
  EXPECT_EQ(to_json(rpc_response(7, json::object{{"ok", true}})), R"({"id":7,"result":{"ok":true}})");
  EXPECT_EQ(to_json(rpc_response("abc", nullptr)), R"({"id":"abc","result":null})");
}

// Only a string at args.ServerName equal to the name counts; the same key at the top level does
// not.
TEST(Kinds, ToolServerCalls) {
  struct Case {
    const char* call;
    bool to_files;
  } cases[] = {
      {R"({"args":{"ServerName":"Files","tool":"read"}})", true},
      {R"({"name":"x"})", false},
      {R"({"args":{"tool":"read"}})", false},
      {R"({"args":{"ServerName":7}})", false},
      {R"({"args":{"ServerName":"files"}})", false},
      {R"({"args":{"ServerName":"Files "}})", false},
      {R"({"args":"Files"})", false},
      {R"({"ServerName":"Files"})", false},
      {R"("Files")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_tool_server_call(parse_json(c.call).value(), "Files"), c.to_files) << c.call;
}
