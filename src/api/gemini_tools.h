#pragma once
// The tools a Gemini turn on a key offers the model: the pane's door lists the application's tools, and
// each becomes a Gemini function declaration whose parameters are the tool's input schema in the form
// Gemini takes (no keywords it refuses, type names in upper case).
#include <boost/asio.hpp>
#include <string>

#include "util/json.h"
#include "util/result.h"
#include "util/stop.h"

namespace corvella::api {

namespace asio = boost::asio;

// The request body's "tools": [] when the door lists nothing the model can use, else one object
// {"functionDeclarations": [...]}. Fails with the door's text when its tools/list fails.
asio::awaitable<Result<json::array>> gemini_tools(std::string door, StopRef stop = {});

// One declaration {name, description, parameters} per tool definition, in order. Tools whose answer is
// a picture are left out: the turn hands the model only their text. An entry that is not an object
// gives nulls.
json::array gemini_declarations(const json::array& tools);

// A copy of the schema without "title", "$schema", "default", "examples" and "additionalProperties" at
// any depth, and with every text under "type" in upper case. Property names are not told apart from
// keywords: a property called "title" goes too.
json::value gemini_schema(const json::value& schema);

}  // namespace corvella::api
