/*
 * Lists the tools of one of the user's tool servers, or calls one of them for an agent. Both roads
 * start by fetching the server's tool list, so a call is checked against the tools and annotations
 * the server gives at that moment. A tool marked read-only that the user always allows runs at
 * once. Any other call puts its arguments on a card and suspends until the card is answered, and
 * both stops are looked at again before the call is made.
 */
#include "tools/server_tools.h"

#include <algorithm>

#include "rules/skills.h"
#include "servers/links.h"
#include "servers/tool_servers.h"
#include "store/settings.h"
#include "tools/approval.h"
#include "tools/pane_tools.h"
#include "util/text.h"

namespace corvella::tools {

namespace {

constexpr const char* refused_text = "The user refused this. It did not run. Do not try it another way.";
constexpr const char* stopped_text = "The user stopped this answer. Nothing was written.";

// Appends the value's lines to `lines`. `head` goes before the value on its first line (an entry's
// key) and `tail` after its last (the comma), so a nested value needs no line edited afterwards.
// {"a":[1,2]} gives six lines: {, "a": [, 1 with a comma, 2, ] and }. Empty objects and arrays
// fall through to the last branch and stay on one line.
void indent_into(const json::value& value, const std::string& prefix, const std::string& head, const std::string& tail,
                 std::vector<std::string>& lines) {
  const std::string inner = prefix + "  ";
  if (value.is_object() && !value.get_object().empty()) {
    lines.push_back(prefix + head + "{");
    const auto& o = value.get_object();
    std::size_t i = 0;
    for (const auto& entry : o) {
      // The key goes through to_json so that its quotes and escapes are right. With two entries
      // the counter compares 1 < 2 and adds a comma, then 2 < 2 and adds none.
      indent_into(entry.value(), inner, to_json(json::value(entry.key())) + ": ", ++i < o.size() ? "," : "", lines);
    }
    lines.push_back(prefix + "}" + tail);
  } else if (value.is_array() && !value.get_array().empty()) {
    lines.push_back(prefix + head + "[");
    const auto& a = value.get_array();
    for (std::size_t i = 0; i < a.size(); ++i) indent_into(a[i], inner, "", i + 1 < a.size() ? "," : "", lines);
    lines.push_back(prefix + "]" + tail);
  } else {
    lines.push_back(prefix + head + to_json(value) + tail);
  }
}

std::string tool_list_text(const std::vector<json::value>& tools) {
  if (tools.empty()) return "This server has no tools.";
  std::string text;
  for (const auto& tool : tools) {
    if (!text.empty()) text += "\n";
    // A tool without a schema is still listed, with "null" for its arguments.
    const json::value* schema = member(tool, "inputSchema");
    text += std::string(text_member(tool, "name").value_or("")) + ": " +
            std::string(trim_white_space(text_member(tool, "description").value_or(""))) +
            "\n  arguments: " + (schema ? to_json(*schema) : std::string("null"));
  }
  return text;
}

// A missing annotation, or a hint that is not a JSON boolean, counts as not read-only; such a tool
// gets a card on each call.
bool read_only(const json::value& tool) {
  const json::value* notes = member(tool, "annotations");
  const json::value* hint = notes ? member(*notes, "readOnlyHint") : nullptr;
  return hint && hint->is_bool() && hint->get_bool();
}

// Whether the user always allows this tool of this server, as its launch settings stand now.
bool always_allowed(rules::SkillsList& skills, std::string_view server, std::string_view tool) {
  auto found = hub::find_tool_server(skills.servers, server);
  if (!found || !skills.store) return false;
  // The setting maps a server's name to an entry with "is", the fingerprint of its launch
  // settings, and "tools", an array of tool names. Anything missing or of another type gives
  // false, which leads to a card.
  auto ok = setting_value(*skills.store, "tools_ok");
  if (!ok) return false;
  const json::value* entry = member(*ok, found->name);
  // Changed launch settings give another fingerprint, so answers given for the old ones no longer
  // count.
  if (!entry || text_member(*entry, "is") != hub::tool_server_fingerprint(*found)) return false;
  const json::value* names = member(*entry, "tools");
  if (!names || !names->is_array()) return false;
  for (const auto& name : names->get_array())
    if (name.is_string() && name.get_string() == tool) return true;
  return false;
}

// The server and tool names with one space between them; a missing one leaves no stray space.
std::string step_text(const json::value& arguments) {
  std::string text;
  for (std::string_view key : {"server", "tool"})
    if (auto given = json_str_arg(arguments, key)) text += (text.empty() ? "" : " ") + std::string(*given);
  return text;
}

}  // namespace

std::vector<std::string> indented_json_lines(const json::value& value) {
  std::vector<std::string> lines;
  indent_into(value, "", "", "", lines);
  return lines;
}

// The parameters are taken by value so that they live in the coroutine's frame: `given` points
// into `arguments` across the wait for the card.
asio::awaitable<ToolResult> run_server_tool(std::string name, json::value arguments, hub::ToolStateRef tools,
                                            hub::TurnRef turn, StopRef stop) {
  // The record holds the skills weakly. This shared pointer keeps them alive over every co_await
  // below, where `skills->servers` is used again.
  auto skills = tools->skills.lock();
  if (!skills || !skills->scanned) co_return tool_error_text("Skills are not ready");
  auto given_server = json_str_arg(arguments, "server");
  report_status(*turn, "Using " + std::string(given_server.value_or("an app")));
  std::string server(given_server.value_or(""));
  auto listing = hub::list_server_tools(skills->servers, server);
  auto listed = co_await std::move(listing);
  if (!listed) co_return tool_error_text(listed.error());
  if (name == "mcp_tools") {
    report_step(*turn, *tools, "app", step_text(arguments));
    co_return ToolResult{false, tool_list_text(*listed)};
  }

  std::string tool(json_str_arg(arguments, "tool").value_or(""));
  auto found = std::find_if(listed->begin(), listed->end(),
                            // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
                            [&](const json::value& t) { return text_member(t, "name") == std::string_view(tool); });
  if (found == listed->end()) co_return tool_error_text(server + " has no tool called " + tool + ". Call mcp_tools first.");
  const json::value* given = arguments.is_object() ? arguments.get_object().if_contains("arguments") : nullptr;
  // Arguments that are missing or not an object are sent as an empty object.
  json::value sent = given && given->is_object() ? *given : json::value(json::object{});
  bool offers_always = read_only(*found);

  // Nothing runs until this is invoked, so both roads below can share it. Its captures are
  // references to locals of this coroutine.
  auto calling = [&]() { return hub::call_server_tool(skills->servers, server, tool, sent); };
  // The stored answer alone is not enough: the list just fetched must still mark the tool
  // read-only.
  if (offers_always && always_allowed(*skills, server, tool)) {
    auto running = calling();
    auto done = co_await std::move(running);
    if (done.failed) co_return tool_error_text(std::move(done.text));
    report_step(*turn, *tools, "app", step_text(arguments));
    co_return ToolResult{false, std::move(done.text)};
  }

  json::object card{{"id", new_card_id()},
                    {"file", server + ": " + tool},
                    {"act", "tool"},
                    {"always", offers_always}};
  // One row a line of the indented arguments, each a pair of " " and the text; {"a":1} makes three
  // rows.
  json::array rows;
  for (auto& line : indented_json_lines(given ? *given : json::value(nullptr))) rows.push_back(json::array{" ", line});
  std::string id(card.at("id").as_string());
  auto waiting = wait_for_answer(card, rows, std::nullopt, turn, tools, stop);
  bool yes = co_await std::move(waiting);
  const json::object no_rows{{"diff", nullptr}};
  bool always = false;
  {
    // Taking the id out also on a refusal leaves no entry behind for a card that is finished. The
    // block ends the lock before the card's state is sent.
    std::lock_guard hold(tools->always_lock);
    always = tools->always_answers.erase(id) > 0;
  }
  if (!yes) {
    send_card_state(card, turn->news, "refused", no_rows);
    co_return ToolResult{false, refused_text};
  }
  // An "always" counts only for a tool that was offered it; for any other it is dropped and this
  // one call goes on.
  if (offers_always && always && skills->store) {
    auto servers = hub::tool_servers(skills->servers);
    (void)read_tools_setting(*skills->store, servers, server, tool);  // a failure only means asking again
  }
  send_card_state(card, turn->news, "done", no_rows);
  // The wait for the card can be long, so the answer or this call may have been stopped meanwhile.
  // Checking here, before `calling`, keeps the tool from starting.
  if (turn->stop && turn->stop->signalled()) co_return ToolResult{false, stopped_text};
  if (stop && stop->signalled()) co_return ToolResult{false, stopped_text};
  auto running = calling();
  auto done = co_await std::move(running);
  if (done.failed) co_return tool_error_text(std::move(done.text));
  co_return ToolResult{false, std::move(done.text)};
}

}  // namespace corvella::tools
