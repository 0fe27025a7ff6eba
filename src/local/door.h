#pragma once
// The client side of a pane's tool door: the local model turn reaches the application's tools the way an
// agent program does, with JSON-RPC 2.0 requests over HTTP to the door's address. The address holds the
// door's key, so it goes nowhere but into the request: never into a log or a failure text.
#include <boost/asio.hpp>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"
#include "util/stop.h"

namespace corvella::local {

namespace asio = boost::asio;

// One request to the door, always with the id 1: the response's result (null when it has none), or the
// sentence of what failed. The answer may be plain JSON or an event stream; in a stream the last object
// with an `id` is the response. No time limit: a tool may run for as long as the user lets it.
asio::awaitable<Result<json::value>> door_request(std::string door, std::string method, json::value params,
                                                  StopRef stop = {});

// The text the model reads as the tool's answer; every failure is a text beginning with "Error: ".
asio::awaitable<std::string> door_tool_call(std::string door, std::string name, std::string arguments,
                                            StopRef stop = {});

// The JSON-RPC response of a door's answer body, read as described for door_request.
Result<json::value> door_response_result(std::string_view body);

// The text of a tools/call result: its text parts joined by line ends, after "Error: " when isError.
std::string tool_result_text(const json::value& result);

// The door's tool list as a chat request's "tools". Tools whose output is a picture or a screen a local
// model never sees are left out.
json::array chat_completion_tools(const json::array& tools);

// The arguments in a form in which two calls that mean the same compare equal: members sorted by name at
// every depth, compact; a text that is not JSON only trimmed.
std::string canonical_arguments(std::string_view arguments);

}  // namespace corvella::local
