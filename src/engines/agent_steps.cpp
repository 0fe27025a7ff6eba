#include "engines/agent_steps.h"

#include "tools/tool_output.h"
#include "tools/work.h"

namespace corvella::engines {

void agent_tool_call(const NewsFn& news, const AgentToolCall& call) {
  // The readers say "running"; a row's state word is "run".
  std::string_view state = call.state == "running" ? std::string_view("run") : std::string_view(call.state);
  std::optional<std::string> out;
  if (!call.output.is_null()) out = tool_output_text(call.output);
  json::value id = call.id.empty() ? json::value(nullptr) : json::value(call.id);
  send(news, json::value(team::tool_call_step(id, call.name, call.mcp, call.input, state,
                                        out ? std::optional<std::string_view>(*out) : std::nullopt)));
  // Our own tool may fail before it gets to name its work: the chat still gets a line for the call.
  if (call.mcp && call.state == "failed")
    send(news, json::value(team::failed_call_step(id, team::own_call_doing(call.name, call.input),
                                                  out.value_or(""))));
}

}  // namespace corvella::engines
