/*
 * Sends one JSON-RPC request per HTTP POST to the tool door and turns what comes back into either
 * a result or a sentence of what failed. A tool call goes from argument text to parsed JSON,
 * through door_request and door_response_result, and ends as plain text for the model, failures
 * included. The remaining functions reshape data for the turn: the tool list into chat form, and
 * arguments into a form fit for comparison.
 */
#include "local/door.h"

#include <algorithm>
#include <map>

#include "local/client.h"
#include "util/lines.h"
#include "util/text.h"

namespace corvella::local {

namespace {

constexpr const char* not_answering_text = "The file tools did not answer";

json::value request_body(std::string_view method, json::value params) {
  json::object o;
  o["jsonrpc"] = "2.0";
  o["id"] = 1;
  o["method"] = method;
  o["params"] = std::move(params);
  return o;
}

// Recurses into arrays and objects; array order carries meaning and stays, while the std::map
// hands members back by name. So {"b":1,"a":[{"d":2,"c":3}]} becomes {"a":[{"c":3,"d":2}],"b":1}.
json::value sorted(const json::value& v) {
  if (const auto* a = v.if_array()) {
    json::array out;
    for (const auto& e : *a) out.push_back(sorted(e));
    return out;
  }
  if (const auto* o = v.if_object()) {
    // A name given twice keeps its last value.
    std::map<std::string, const json::value*> by_name;
    for (const auto& [k, e] : *o) by_name[std::string(k)] = &e;
    json::object out;
    for (const auto& [k, e] : by_name) out[k] = sorted(*e);
    return out;
  }
  return v;
}

}  // namespace

Result<json::value> door_response_result(std::string_view body) {
  std::optional<json::value> response;
  if (auto whole = parse_json(body)) {
    response = std::move(*whole);
  } else {
    LineBuffer buffer;
    std::string text(body);
    // Closes a last line that came without its line end.
    text += '\n';
    if (auto values = split_lines(buffer, text)) {
      // Events without an id, such as notifications, are passed over, and a later match replaces
      // an earlier one.
      for (auto& v : *values)
        if (v.is_object() && member(v, "id")) response = std::move(v);
    }
  }
  if (!response) return fail("The file tools gave no answer");
  // A body such as [] is valid JSON but no object: it counts as an empty result, not as a failure.
  if (!response->is_object()) return json::value(nullptr);
  if (const json::value* error = member(*response, "error")) {
    if (auto m = text_member(*error, "message")) return fail(std::string(*m));
    return fail("The file tool said no");
  }
  const json::value* result = member(*response, "result");
  return result ? *result : json::value(nullptr);
}

asio::awaitable<Result<json::value>> door_request(std::string door, std::string method, json::value params,
                                                  StopRef stop) {
  http::Options o = local_request("POST", std::move(door));
  o.headers.emplace_back("Content-Type", "application/json");
  o.body = to_json(request_body(std::move(method), std::move(params)));
  auto r = co_await http::fetch_async(std::move(o), {}, std::move(stop));
  if (!r.answered()) co_return fail(not_answering_text);
  if (!r.complete()) co_return fail("The file tools stopped");
  co_return door_response_result(r.body);
}

std::string tool_result_text(const json::value& result) {
  std::string text;
  bool first = true;
  if (const json::value* content = member(result, "content"); content && content->is_array()) {
    for (const auto& part : content->get_array()) {
      auto t = text_member(part, "text");
      if (!t) continue;
      // A flag rather than text.empty(), so an empty first part still gets its line end: the parts
      // "" and "a" give "\na".
      if (!first) text += '\n';
      text += *t;
      first = false;
    }
  }
  if (bool_member(result, "isError") == true) return "Error: " + text;
  return text;
}

asio::awaitable<std::string> door_tool_call(std::string door, std::string name, std::string arguments,
                                            StopRef stop) {
  json::value parsed = json::object{};
  if (!trim_white_space(arguments).empty()) {
    auto read = parse_json(arguments);
    // Bad arguments never reach the door: the model gets the parser's message as the tool's answer
    // and can try again in its next pass.
    if (!read)
      co_return "Error: the arguments were not valid JSON (" + read.error() +
          "). Call the tool again with valid JSON.";
    parsed = std::move(*read);
  }
  json::object params;
  params["name"] = name;
  params["arguments"] = std::move(parsed);
  auto r = co_await door_request(std::move(door), "tools/call", std::move(params), std::move(stop));
  if (!r) co_return "Error: " + r.error();
  co_return tool_result_text(*r);
}

json::array chat_completion_tools(const json::array& tools) {
  static constexpr std::string_view unseen[] = {"view_picture", "make_picture", "browser_shot",
                                                "look_at_screen"};
  json::array out;
  for (const auto& t : tools) {
    auto name = text_member(t, "name");
    if (name && std::ranges::find(unseen, *name) != std::end(unseen)) continue;
    // Chat requests call the schema "parameters" where the door says "inputSchema"; a member the
    // door left out becomes null.
    auto copy = [&](std::string_view key) {
      const json::value* v = member(t, key);
      return v ? *v : json::value(nullptr);
    };
    json::object function;
    function["name"] = copy("name");
    function["description"] = copy("description");
    function["parameters"] = copy("inputSchema");
    json::object def;
    def["type"] = "function";
    def["function"] = std::move(function);
    out.push_back(std::move(def));
  }
  return out;
}

std::string canonical_arguments(std::string_view arguments) {
  auto parsed = parse_json(arguments);
  if (!parsed) return std::string(trim_white_space(arguments));
  return to_json(sorted(*parsed));
}

}  // namespace corvella::local
