// What the Google agent says over the Agent Client Protocol during a turn, made into the pane's news,
// and its requests answered: only a call of our own tool server is allowed, once at a time.
#include "core/kinds.h"
#include "engines/agent_steps.h"
#include "engines/agents.h"
#include "engines/picture_turn.h"
#include "engines/plan_steps.h"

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

void read_tool_call(AgentSession& s, const json::value& update, bool first) {
  NewsFn news = news_of(s);
  AgentToolCall call{text_of(update, "toolCallId"), text_of(update, "title"), "running", nullptr, nullptr};
  if (const json::value* raw = member(update, "rawInput")) {
    call.input = *raw;
    if (auto name = text_member(*raw, "name")) call.name = *name;
  }
  if (const json::value* raw = member(update, "rawInput")) call.mcp = is_tool_server_call(*raw, s.server_name);
  if (const json::value* out = member(update, "rawOutput")) call.output = *out;
  else if (const json::value* content = member(update, "content"); content && !first) call.output = *content;
  auto status = text_member(update, "status").value_or("");
  if (status == "completed") call.state = "done";
  else if (status == "failed") call.state = "failed";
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

void answer_permission(AgentConnection& c, const json::value& id, const json::value& params) {
  SessionRef s = session_of(c, text_of(params, "sessionId"));
  const json::value* call = member(params, "toolCall");
  bool ours = false;
  if (s && call) {
    const json::value* raw = member(*call, "rawInput");
    std::string name = raw ? text_of(*raw, "name") : std::string();
    if (name.empty()) name = text_of(*call, "title");
    ours = name == "call_mcp_tool" && raw && is_tool_server_call(*raw, s->server_name);
  }
  auto chosen = option_of(params, ours ? "allow_once" : "reject_once");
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
