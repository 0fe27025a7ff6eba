#pragma once
// Step news read from the agent's stream-json output: one JSON object a line, every key that is not
// read here is ignored. Values are copied as they stand in the line, and a missing key gives null.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "util/json.h"
#include "util/result.h"

namespace corvella::engines {

// The line's message.content: a {"step":{"id","kind":"web","text"}} item for each "tool_use" block
// named exactly "WebSearch", in order, the text being its input.query. Anything else gives nothing.
json::array tool_use_news(const json::value& content);

// The line's tool_use_result.results: {"title","url"} for each page in a result's "content" array whose
// "url" is a string beginning with "http", at most `limit` of them.
json::array web_result_json(const json::value& results, std::size_t limit = 8);

// The same links from a flat array of pages (no "content" level).
json::array web_links_flat(const json::value& results, std::size_t limit = 8);

// A {"step":{"id","done":true,"links"}} item for each "tool_result" block, in order, each with all of
// `links`.
json::array tool_result_news(const json::value& content, const json::array& links);

// The news of one whole line: web searches from "assistant" lines, finished steps and their links from
// "user" lines, nothing from any other line.
json::array claude_line_news(const json::value& line);

}  // namespace corvella::engines
