#pragma once
// The agents' own tool calls as their readers see them (Codex items, Agent Client Protocol tool calls),
// in the one shape the Work panel's steps are made from.
#include <string>

#include "engines/news.h"
#include "util/json.h"

namespace corvella::engines {

struct AgentToolCall {
  std::string id;
  std::string name;
  std::string state;  // "running", "done" or "failed"
  json::value input;  // the call's arguments, null when not known yet
  json::value output;  // what it gave, null while it runs
};

// Where every agent tool call goes; the Work panel's steps are made from it. Sends nothing yet.
void agent_tool_call(const NewsFn& news, const AgentToolCall& call);

}  // namespace corvella::engines
