// What the Codex app-server says during a turn, made into the pane's news, and its requests answered.
#include "core/prices.h"
#include "core/turn.h"
#include "engines/agent_steps.h"
#include "engines/agents.h"
#include "engines/claude_news.h"
#include "engines/plan_steps.h"

namespace corvella::engines {

namespace {

// The usage of one model call of the turn; on a key, the turn ends once it has spent what it may.
void read_usage(AgentSession& s, const json::value& params) {
  // Only the "last" member counts here, the usage of one call, because the turn adds the calls up
  // itself. A message without it changes nothing.
  const json::value* usage = member(params, "tokenUsage");
  const json::value* last = usage ? member(*usage, "last") : nullptr;
  if (!last) return;
  TurnUsage call;
  call.in = count_of(member(*last, "inputTokens"));
  call.cached = count_of(member(*last, "cachedInputTokens"));
  call.out = count_of(member(*last, "outputTokens"));
  std::string turn_id = text_of(params, "turnId");
  bool over = false;
  std::function<void(const TurnUsage&)> late;
  std::string late_model;
  {
    std::lock_guard hold(s.turn_lock);
    // A missing id on either side counts as a match, since the session learns its turn id only
    // from "turn/started". Usage that carries a different id must not be added to the turn in
    // progress.
    if (s.turn && (turn_id.empty() || s.turn_id.empty() || turn_id == s.turn_id)) {
      s.turn->usage.in += call.in;
      s.turn->usage.cached += call.cached;
      s.turn->usage.out += call.out;
      // The price is taken of the turn's whole usage so far, not of this call. With 0.50 dollars
      // left, calls costing 0.30 and then 0.25 end the turn at the second, as 0.55 >= 0.50. A
      // model without a price counts as 0.
      if (s.turn->left) over = model_cost_usd(s.turn->model, s.turn->usage).value_or(0) >= *s.turn->left;
    } else if (!turn_id.empty() && turn_id == s.late_turn_id) {
      // Usage of a turn that was ended early goes to the booking kept for it. It is copied here
      // and called once the lock is released.
      late = s.late_booking;
    }
  }
  if (late) late(call);
  if (over) finish_rpc_turn(s, key_limit_text);
}

// Turns the program's end of a turn into the waiter's outcome: no failure for "completed", the
// stopped sentence for "interrupted", otherwise the error's message or a fixed sentence.
void read_completed(AgentSession& s, const json::value& params) {
  const json::value* turn = member(params, "turn");
  if (!turn) return;
  std::string id = text_of(*turn, "id");
  {
    std::lock_guard hold(s.turn_lock);
    // This comes before the check below, which returns when the ended turn is not the one in
    // progress. sessions_lock is taken while turn_lock is held, so code that needs both has to
    // keep that order.
    if (!id.empty() && id == s.late_turn_id && s.connection) {
      // The program's end of a turn that was ended early: nothing more comes for it.
      std::lock_guard sessions(s.connection->sessions_lock);
      s.connection->lingering.erase(s.id);
    }
    // An end that names another turn is dropped: with "t2" in progress, the end of "t1" must not
    // resolve the waiter of "t2".
    if (!s.turn || (!s.turn_id.empty() && !id.empty() && id != s.turn_id)) return;
  }
  // A turn without a status counts as completed.
  auto status = text_member(*turn, "status").value_or("completed");
  if (status == "completed") {
    resolve_turn_waiter(s, std::nullopt);
    return;
  }
  if (status == "interrupted") {
    resolve_turn_waiter(s, stopped_text);
    return;
  }
  std::string why;
  if (const json::value* error = member(*turn, "error")) why = text_of(*error, "message");
  resolve_turn_waiter(s, why.empty() ? "ChatGPT stopped without an answer" : why);
}

// Builds the news of a tool call from an item, at its start or its end. The name is the item's
// type unless the item names a tool, and mcp is true only for calls to the server given as
// own_server.
AgentToolCall tool_call_of(const json::value& item, bool done, std::string_view own_server) {
  AgentToolCall call{text_of(item, "id"), text_of(item, "type"), done ? "done" : "running", nullptr, nullptr};
  auto type = text_member(item, "type").value_or("");
  if (type == "commandExecution") call.input = json::object{{"command", text_of(item, "command")}};
  else if (const json::value* args = member(item, "arguments")) call.input = *args;
  if (type == "mcpToolCall" || type == "dynamicToolCall") call.name = text_of(item, "tool");
  call.mcp = type == "mcpToolCall" && text_member(item, "server") == own_server;
  if (const json::value* out = member(item, "aggregatedOutput")) call.output = *out;
  else if (const json::value* result = member(item, "result")) call.output = *result;
  auto status = text_member(item, "status").value_or("");
  // The item's own status overrides the done flag: a declined command with done = true becomes
  // "failed", not "done".
  if (status == "failed" || status == "declined") call.state = "failed";
  return call;
}

void read_item(AgentSession& s, const json::value& params, bool done) {
  const json::value* item = member(params, "item");
  if (!item) return;
  auto type = text_member(*item, "type").value_or("");
  std::string id = text_of(*item, "id");
  NewsFn news = news_of(s);
  if (type == "agentMessage") {
    bool commentary = text_member(*item, "phase") == "commentary";
    if (!done) {
      if (commentary) {
        std::lock_guard hold(s.turn_lock);
        // Text deltas carry only the item's id, not its phase, so the id is remembered for the
        // delta branch to skip.
        s.commentary.insert(id);
      }
      return;
    }
    {
      std::lock_guard hold(s.turn_lock);
      // The erase has to stand first: with commentary on the left, || would skip it and the id
      // would stay in the set.
      commentary = s.commentary.erase(id) > 0 || commentary;
    }
    // The text of other messages already went out as deltas; sending it again here would show it
    // twice.
    if (!commentary) return;
    PlanNews plan = plan_news(text_of(*item, "text"));
    if (!plan.steps.empty()) send(news, json::object{{"plan", std::move(plan.steps)}});
    if (!plan.rest.empty())
      send(news, json::object{{"step", json::object{{"id", id}, {"kind", "think"}, {"text", plan.rest}, {"done", true}}}});
    return;
  }
  if (!done) {
    // Only tool calls are reported at their start. Web searches and pictures are sent once, when
    // they complete.
    if (type == "commandExecution" || type == "mcpToolCall" || type == "dynamicToolCall" || type == "fileChange")
      agent_tool_call(news, tool_call_of(*item, false, s.server_name));
    return;
  }
  if (type == "webSearch") {
    const json::value* action = member(*item, "action");
    bool page = action && text_member(*action, "type") == "openPage";
    std::string text = page && action ? text_of(*action, "url") : text_of(*item, "query");
    const json::value* results = member(*item, "results");
    json::array links = results ? web_links_flat(*results) : json::array{};
    send(news, json::object{{"step", json::object{{"id", id}, {"kind", page ? "page" : "web"}, {"text", text}, {"done", true},
                                                  {"links", std::move(links)}}}});
    return;
  }
  if (type == "imageGeneration") {
    if (text_member(*item, "status") == "failed") return;
    auto saved = text_member(*item, "savedPath");
    auto result = text_member(*item, "result");
    // A picture needs a saved path or inline data; with neither there is nothing to send.
    if (!(saved && !saved->empty()) && !(result && !result->empty())) return;
    json::object picture;
    if (saved) picture["file"] = *saved;
    if (result && !result->empty()) picture["data"] = *result;
    auto name = text_member(*item, "revisedPrompt");
    picture["name"] = name ? std::string(*name) : std::string("Picture");
    send(news, json::object{{"new_picture", std::move(picture)}});
    return;
  }
  if (type == "commandExecution" || type == "mcpToolCall" || type == "dynamicToolCall" || type == "fileChange")
    agent_tool_call(news, tool_call_of(*item, true, s.server_name));
}

// Finds the session by thread id and hands the news to it. Messages without a thread, for an
// unknown session or with another method are ignored.
void read_notification(AgentConnection& c, std::string_view method, const json::value& params) {
  std::string thread = text_of(params, "threadId");
  if (thread.empty()) return;
  SessionRef s = session_of(c, thread);
  if (!s) return;
  if (method == "turn/started") {
    const json::value* turn = member(params, "turn");
    std::lock_guard hold(s->turn_lock);
    // Set only while a turn is in progress without an id, so a later start cannot replace it.
    // read_usage and read_completed compare against it.
    if (turn && s->turn && s->turn_id.empty()) s->turn_id = text_of(*turn, "id");
  } else if (method == "item/agentMessage/delta") {
    std::string item = text_of(params, "itemId");
    NewsFn news;
    {
      std::lock_guard hold(s->turn_lock);
      if (!s->turn || s->commentary.contains(item)) return;
      // The forwarder is copied under the lock so that send runs without it.
      news = s->turn->news;
    }
    if (auto delta = text_member(params, "delta"); delta && !delta->empty()) send(news, json::object{{"text", *delta}});
  } else if (method == "item/started") {
    read_item(*s, params, false);
  } else if (method == "item/completed") {
    read_item(*s, params, true);
  } else if (method == "turn/plan/updated") {
    const json::value* plan = member(params, "plan");
    send(news_of(*s), json::object{{"plan", plan ? read_plan_steps(*plan) : json::array{}}});
  } else if (method == "thread/tokenUsage/updated") {
    read_usage(*s, params);
  } else if (method == "turn/completed") {
    read_completed(*s, params);
  }
}

}  // namespace

// A message with an id is a request and gets an answer in each branch below; one without is a
// notification.
void read_codex_message(AgentConnection& c, const json::value& message) {
  auto method = text_member(message, "method").value_or("");
  const json::value* id = member(message, "id");
  if (!id) {
    const json::value* params = member(message, "params");
    if (params) read_notification(c, method, *params);
    return;
  }
  // Commands and file changes outside the read-only sandbox are not Corvella's to allow.
  if (method == "item/commandExecution/requestApproval" || method == "item/fileChange/requestApproval") {
    // The two pairs of approval methods take different words for the refusal, "decline" here and
    // "denied" below.
    rpc_answer(c, *id, json::object{{"decision", "decline"}});
  } else if (method == "execCommandApproval" || method == "applyPatchApproval") {
    rpc_answer(c, *id, json::object{{"decision", "denied"}});
  } else if (method == "mcpServer/elicitation/request") {
    // Our own tool server's calls are approved by Corvella's own cards; a server of the user's is not
    // Corvella's to allow.
    const json::value* params = member(message, "params");
    SessionRef s = params ? session_of(c, text_of(*params, "threadId")) : nullptr;
    // An unknown thread or another server's name leads to the decline.
    if (s && params && text_member(*params, "serverName") == s->server_name)
      rpc_answer(c, *id, json::object{{"action", "accept"}, {"content", json::object{}}, {"_meta", nullptr}});
    else
      rpc_answer(c, *id, json::object{{"action", "decline"}, {"content", nullptr}});
  } else {
    rpc_refuse(c, *id, "Corvella does not allow that");
  }
}

}  // namespace corvella::engines
