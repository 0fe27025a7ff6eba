/*
 * Turns one parsed line of the agent's output into the step items a chat shows for web searches.
 * `claude_line_news` is the way in: an assistant line opens steps, and a user line closes them
 * with the links found. The two meet only through the call's id, so nothing is kept between lines.
 * Missing keys read as null rather than as errors.
 */
#include "engines/claude_news.h"

#include <limits>

#include "util/folder.h"
#include "util/text.h"

namespace corvella::engines {

namespace {

json::value copy_of(const json::value* v) { return v ? *v : json::value(nullptr); }

json::value copy_of(const json::value& v, std::string_view key) { return copy_of(member(v, key)); }

// One static null that outlives each call, so that `at` can return a reference even when the key
// is missing.
const json::value& null_value() {
  static const json::value none;
  return none;
}

const json::value& at(const json::value& v, std::string_view key) {
  const json::value* m = member(v, key);
  return m ? *m : null_value();
}

// A block without a "type" matches nothing.
bool has_type(const json::value& block, std::string_view type) { return text_member(block, "type") == type; }

// Adds the page when it is an object with a web address; false once `links` is full.
bool add_link(json::array& links, const json::value& page, std::size_t limit) {
  if (links.size() >= limit) return false;
  auto url = text_member(page, "url");
  // The test is on the prefix only, so "https" addresses pass as well. A page that fails it is
  // skipped and does not count towards the limit.
  if (url && url->starts_with("http")) {
    links.push_back(json::object{{"title", copy_of(page, "title")}, {"url", *url}});
  }
  // The answer is false as soon as the last free place is taken: with a limit of 8 the eighth link
  // is added and the caller stops at once.
  return links.size() < limit;
}

}  // namespace

json::array tool_use_news(const json::value& content) {
  json::array news;
  const json::array* blocks = content.if_array();
  if (!blocks) return news;
  for (const json::value& block : *blocks) {
    if (!has_type(block, "tool_use") || text_member(block, "name") != "WebSearch") continue;
    // A search without a query still opens its step, with null as the text.
    news.push_back(json::object{{"step", json::object{{"id", copy_of(block, "id")},
                                                      {"kind", "web"},
                                                      {"text", copy_of(at(block, "input"), "query")}}}});
  }
  return news;
}

json::array web_result_json(const json::value& results, std::size_t limit) {
  json::array links;
  const json::array* all = results.if_array();
  if (!all) return links;
  for (const json::value& result : *all) {
    const json::array* pages = at(result, "content").if_array();
    // A result whose "content" is missing or is not an array is passed over, and the next ones are
    // still read.
    if (!pages) continue;
    for (const json::value& page : *pages) {
      // The limit holds for all results together: two results of five good pages each give 5 + 3
      // links at a limit of 8.
      if (!add_link(links, page, limit)) return links;
    }
  }
  return links;
}

json::array web_links_flat(const json::value& results, std::size_t limit) {
  json::array links;
  const json::array* pages = results.if_array();
  if (!pages) return links;
  for (const json::value& page : *pages) {
    if (!add_link(links, page, limit)) break;
  }
  return links;
}

json::array tool_result_news(const json::value& content, const json::array& links) {
  json::array news;
  const json::array* blocks = content.if_array();
  if (!blocks) return news;
  for (const json::value& block : *blocks) {
    if (!has_type(block, "tool_result")) continue;
    // The id is the one the "tool_use" block had, which is how the chat finds the step to close.
    // Results of other tools get an item here too.
    news.push_back(json::object{
        {"step", json::object{{"id", copy_of(block, "tool_use_id")}, {"done", true}, {"links", links}}}});
  }
  return news;
}

json::array claude_line_news(const json::value& line) {
  const json::value& content = at(at(line, "message"), "content");
  if (has_type(line, "assistant")) return tool_use_news(content);
  // The links come from "tool_use_result" at the top of the line, not from the message's blocks,
  // so the line's results share one list.
  if (has_type(line, "user"))
    return tool_result_news(content, web_result_json(at(at(line, "tool_use_result"), "results")));
  return {};
}


}  // namespace corvella::engines
