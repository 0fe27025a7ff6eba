/*
 * Turns a tool's result into plain text by walking the JSON value. The two append functions call
 * each other for nested values and share one output string, so what an element added can be seen
 * from the string's growth.
 */
#include "tools/tool_output.h"

#include <array>
#include <string_view>

namespace corvella::engines {

namespace {

void append_output(const json::value& value, std::string& out);

void append_object_output(const json::object& object, std::string& out) {
  // The order is the priority: {"output":"b","text":"a"} gives "a". The first key that is not null
  // ends the search, even if its text is empty.
  static constexpr std::array<std::string_view, 6> text_keys = {"text",   "content",          "output",
                                                                "result", "aggregatedOutput", "stdout"};
  for (std::string_view key : text_keys) {
    const json::value* found = object.if_contains(key);
    if (found && !found->is_null()) {
      append_output(*found, out);
      return;
    }
  }
  const json::value* type = object.if_contains("type");
  if (type && type->is_string() && type->get_string() == "image") out += "[a picture]";
}

// Appends rather than returns, so that a long list of blocks is copied once.
void append_output(const json::value& value, std::string& out) {
  switch (value.kind()) {
    case json::kind::string:
      out += value.get_string();
      return;
    case json::kind::null:
      return;
    case json::kind::array: {
      bool first = true;
      for (const json::value& element : value.get_array()) {
        // The line break is added before it is known whether the element has text, and cut off
        // again if not: ["a","","b"] gives two lines, and leading empty elements leave no blank
        // one.
        std::size_t before = out.size();
        if (!first) out += '\n';
        std::size_t text_at = out.size();
        append_output(element, out);
        if (out.size() == text_at) {
          out.resize(before);  // an empty element adds no line
        } else {
          first = false;
        }
      }
      return;
    }
    case json::kind::object:
      append_object_output(value.get_object(), out);
      return;
    default:
      out += to_json(value);
  }
}

}  // namespace

std::string tool_output_text(const json::value& value) {
  std::string out;
  append_output(value, out);
  return out;
}

}  // namespace corvella::engines
