#pragma once
// The agents' own tool calls as their readers see them (Codex items, Agent Client Protocol tool calls),
// in the one shape the Work panel's steps are made from.
#include <string>

#include "core/news.h"
#include "util/json.h"

namespace corvella::engines {

struct AgentToolCall {
  std::string id;
  std::string name;
  std::string state;  // "running", "done" or "failed"
  json::value input;  // the call's arguments, null when not known yet
  json::value output;  // what it gave, null while it runs
  bool mcp = false;    // a call of our own tool server
};

// Sends the call as the pane's Work panel row: {"tool": ...} news with the row's state word; a failed call
// of our own tool server also gets its line in the chat.
void agent_tool_call(const NewsFn& news, const AgentToolCall& call);

}  // namespace corvella::engines
