#include "engines/agent_steps.h"

namespace corvella::engines {

void agent_tool_call(const NewsFn&, const AgentToolCall&) {}

}  // namespace corvella::engines
