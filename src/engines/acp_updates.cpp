// What the Google agent says over the Agent Client Protocol during a turn, made into the pane's news,
// and its requests answered: only a call of our own tool server is allowed, once at a time.
#include "core/kinds.h"
#include "engines/agent_steps.h"
#include "engines/agents.h"
#include "engines/picture_turn.h"
#include "engines/plan_steps.h"
#include "tools/tool_output.h"

namespace corvella::engines {

namespace {

// A tool call's arguments: its raw input, or the "args" inside it.
const json::value* arguments_of(const json::value& call) {
  const json::value* raw = member(call, "rawInput");
  if (!raw) return nullptr;
  if (const json::value* args = member(*raw, "args"); args && args->is_object()) return args;
  return raw;
}

// Whether a tool call begins a picture: the agent's own picture tool, or a helper told of an image.
bool makes_picture(std::string_view name, const json::value* args) {
  if (name == "generate_image") return true;
  return name == "invoke_subagent" && args && json::serialize(*args).find("image") != std::string::npos;
}

// A call of our own tool server, in either agent's words.
struct OwnCall {
  std::string tool;
  json::value input;  // null when the record does not carry the arguments
};

// The text of the first text block of a tool call's content.
std::string_view content_text(const json::value& call) {
  const json::value* content = member(call, "content");
  if (!content || !content->is_array()) return {};
  for (const auto& block : content->get_array()) {
    const json::value* inner = member(block, "content");
    if (auto text = inner ? text_member(*inner, "text") : std::nullopt) return *text;
  }
  return {};
}

// The Google agent asks for `call_mcp_tool` with the server's name in its arguments. The Gemini CLI calls
// the tool by its own name for it, "mcp_<server>_<tool>", and heads the call's id with the name it called
// ("<name>__<id>"), so only a call of that tool can carry such an id; its arguments come as the JSON text
// of the content in the permission request and the call's first update (`with_arguments`).
std::optional<OwnCall> own_call_of(const json::value& call, std::string_view server, bool with_arguments) {
  if (server.empty()) return std::nullopt;
  if (const json::value* raw = member(call, "rawInput")) {
    if (text_member(*raw, "name") != "call_mcp_tool" || !is_tool_server_call(*raw, server))
      return std::nullopt;
    const json::value* args = member(*raw, "args");
    const json::value* given = args ? member(*args, "Arguments") : nullptr;
    return OwnCall{std::string(text_member(*args, "ToolName").value_or("")),
                   given ? *given : json::value(nullptr)};
  }
  std::string head = "mcp_" + std::string(server) + "_";
  std::string_view id = text_member(call, "toolCallId").value_or("");
  if (!id.starts_with(head)) return std::nullopt;
  id.remove_prefix(head.size());
  std::size_t end = id.find("__");
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  OwnCall own{std::string(id.substr(0, end)), nullptr};
  if (with_arguments)
    if (auto args = parse_json(content_text(call)); args && args->is_object()) own.input = std::move(*args);
  return own;
}

// What the Gemini CLI says when our tool answers with an error wraps our sentence: "MCP tool 'x'
// reported tool error for function call: {…} with response: [{"functionResponse":{"response":{…}}}]".
std::string failure_sentence(std::string_view said) {
  static constexpr std::string_view mark = " with response: ";
  std::size_t at = said.rfind(mark);
  if (at == std::string_view::npos) return std::string(said);
  auto parts = parse_json(said.substr(at + mark.size()));
  if (!parts || !parts->is_array()) return std::string(said);
  std::string out;
  for (const auto& part : parts->get_array()) {
    const json::value* function = member(part, "functionResponse");
    const json::value* response = function ? member(*function, "response") : nullptr;
    if (!response) continue;
    std::string text = tool_output_text(*response);
    if (!text.empty()) out += (out.empty() ? "" : "\n") + text;
  }
  return out.empty() ? std::string(said) : out;
}

void read_tool_call(AgentSession& s, const json::value& update, bool first) {
  NewsFn news = news_of(s);
  AgentToolCall call{text_of(update, "toolCallId"), text_of(update, "title"), "running", nullptr, nullptr};
  auto own = own_call_of(update, s.server_name, first);
  if (own) {
    call.name = own->tool;
    call.input = std::move(own->input);
    call.mcp = true;
  } else if (const json::value* raw = member(update, "rawInput")) {
    call.input = *raw;
    if (auto name = text_member(*raw, "name")) call.name = *name;
  }
  if (const json::value* out = member(update, "rawOutput")) call.output = *out;
  else if (const json::value* content = member(update, "content"); content && !first) call.output = *content;
  auto status = text_member(update, "status").value_or("");
  if (status == "completed") call.state = "done";
  else if (status == "failed") call.state = "failed";
  if (own && call.state == "failed" && !member(update, "rawOutput"))
    call.output = json::value(failure_sentence(content_text(update)));
  agent_tool_call(news, call);
  const json::value* args = arguments_of(update);
  if (first && makes_picture(call.name, args)) {
    std::lock_guard hold(s.brain_lock);
    snapshot_gemini_brain(s.brain, s.id);
  }
  if (const json::value* steps = args ? member(*args, "steps") : nullptr)
    send(news, json::object{{"status", "Working"}, {"plan", read_task_steps(*steps)}});
}

// A replayed message piece, kept when its session is being loaded; the session need not be open here.
void keep_replayed(AgentConnection& c, const json::value& params, const json::value& update) {
  auto kind = text_member(update, "sessionUpdate");
  if (kind != "agent_message_chunk" && kind != "user_message_chunk") return;
  const json::value* content = member(update, "content");
  auto text = content ? text_member(*content, "text") : std::nullopt;
  auto id = text_member(params, "sessionId");
  if (!text || !id) return;
  std::lock_guard hold(c.replay_lock);
  auto it = c.replays.find(*id);
  if (it == c.replays.end()) return;
  it->second.emplace_back(kind == "user_message_chunk" ? "user" : "assistant", std::string(*text));
}

void read_update(AgentConnection& c, const json::value& params) {
  const json::value* update = member(params, "update");
  if (update) keep_replayed(c, params, *update);
  SessionRef s = session_of(c, text_of(params, "sessionId"));
  if (!s || !update) return;
  report_new_brain_pictures(*s);
  auto kind = text_member(*update, "sessionUpdate").value_or("");
  const json::value* content = member(*update, "content");
  if (kind == "agent_message_chunk") {
    if (auto text = content ? text_member(*content, "text") : std::nullopt; text && !text->empty())
      send(news_of(*s), json::object{{"text", *text}});
  } else if (kind == "agent_thought_chunk") {
    auto text = content ? text_member(*content, "text") : std::nullopt;
    if (!text || text->empty()) return;
    NewsFn news;
    std::string id;
    {
      std::lock_guard hold(s->turn_lock);
      if (!s->turn) return;
      news = s->turn->news;
      id = "think-" + std::to_string(s->thoughts);
    }
    send(news, json::object{{"step", json::object{{"id", id}, {"kind", "think"}, {"more", *text}}}});
  } else if (kind == "plan") {
    const json::value* entries = member(*update, "entries");
    send(news_of(*s), json::object{{"plan", entries ? read_plan_entries(*entries) : json::array{}}});
  } else if (kind == "tool_call" || kind == "tool_call_update") {
    read_tool_call(*s, *update, kind == "tool_call");
  }
}

// The option of that kind among the request's options.
std::optional<std::string> option_of(const json::value& params, std::string_view kind) {
  const json::value* options = member(params, "options");
  if (!options || !options->is_array()) return std::nullopt;
  for (const auto& o : options->get_array())
    if (text_member(o, "kind") == kind)
      if (auto id = text_member(o, "optionId")) return std::string(*id);
  return std::nullopt;
}

// Only a call of our own tool server is allowed, once: the tool server's own card or reviewer then
// decides on it as on any agent's call. The Gemini CLI sends no update of the call before it asks, so
// its row starts here.
void answer_permission(AgentConnection& c, const json::value& id, const json::value& params) {
  SessionRef s = session_of(c, text_of(params, "sessionId"));
  const json::value* call = member(params, "toolCall");
  std::optional<OwnCall> own = s && call ? own_call_of(*call, s->server_name, true) : std::nullopt;
  if (own) {
    agent_tool_call(news_of(*s), AgentToolCall{text_of(*call, "toolCallId"), std::move(own->tool), "running",
                                               std::move(own->input), nullptr, true});
  }
  auto chosen = option_of(params, own ? "allow_once" : "reject_once");
  if (chosen) rpc_answer(c, id, json::object{{"outcome", json::object{{"outcome", "selected"}, {"optionId", *chosen}}}});
  else rpc_answer(c, id, json::object{{"outcome", json::object{{"outcome", "cancelled"}}}});
}

}  // namespace

void begin_replay(AgentConnection& c, std::string session_id) {
  std::lock_guard hold(c.replay_lock);
  c.replays.insert_or_assign(std::move(session_id), std::vector<ReplayEntry>{});
}

std::vector<ReplayEntry> end_replay(AgentConnection& c, std::string_view session_id) {
  std::lock_guard hold(c.replay_lock);
  auto it = c.replays.find(session_id);
  if (it == c.replays.end()) return {};
  auto entries = std::move(it->second);
  c.replays.erase(it);
  return entries;
}

void report_new_brain_pictures(AgentSession& s) {
  NewsFn news = news_of(s);
  std::lock_guard hold(s.brain_lock);
  report_brain_pictures(s.brain, s.id, news);
}

void read_acp_message(AgentConnection& c, const json::value& message) {
  auto method = text_member(message, "method").value_or("");
  const json::value* id = member(message, "id");
  const json::value* params = member(message, "params");
  if (!id) {
    if (method == "session/update" && params) read_update(c, *params);
    return;
  }
  if (method == "session/request_permission" && params) {
    answer_permission(c, *id, *params);
    return;
  }
  // Files and terminals are reached through Corvella's own tools only.
  rpc_refuse(c, *id, "Corvella does not allow that");
}

}  // namespace corvella::engines
