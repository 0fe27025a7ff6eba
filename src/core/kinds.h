#pragma once
// Small checks shared by the engines: which engine a pick names, the tool servers' call records, and
// the answer to a page's remote call.
#include <string_view>

#include "util/json.h"

namespace corvella::engines {

// "claude", "gemini", "codex", "local" or "auto", exactly.
bool is_engine_kind(std::string_view kind);

// {"id": id, "result": result}, in that order.
json::object rpc_response(const json::value& id, json::value result);

// Whether a tool call record is addressed to the tool server of that name: its "args" object's
// "ServerName" is that text, byte for byte.
bool is_tool_server_call(const json::value& call, std::string_view server);

}  // namespace corvella::engines
