/*
 * Matches engine kinds and tool server names exactly, and builds the reply object of a remote
 * call.
 */
#include "core/kinds.h"

namespace corvella::engines {

bool is_engine_kind(std::string_view kind) {
  // The length picks the case, so a new kind must stand under its own: "codex" under 5.
  switch (kind.size()) {
    case 4: return kind == "auto";
    case 5: return kind == "codex" || kind == "local";
    case 6: return kind == "claude" || kind == "gemini";
    default: return false;
  }
}

json::object rpc_response(const json::value& id, json::value result) {
  json::object out;
  out["id"] = id;
  out["result"] = std::move(result);
  return out;
}

bool is_tool_server_call(const json::value& call, std::string_view server) {
  const json::value* args = member(call, "args");
  return args && text_member(*args, "ServerName") == server;
}

}  // namespace corvella::engines
