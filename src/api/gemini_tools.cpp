/*
 * Fetches the tool list from the door and rewrites it as Gemini function declarations.
 * gemini_tools does the asking, gemini_declarations filters and reshapes the entries, and
 * gemini_schema cleans each input schema by recursion.
 */
#include "api/gemini_tools.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "local/door.h"

namespace corvella::api {

namespace {

// The model would get only the text beside the picture these tools make, never the picture itself.
constexpr std::array<std::string_view, 4> picture_tools = {"view_picture", "make_picture", "browser_shot",
                                                           "look_at_screen"};
constexpr std::array<std::string_view, 5> refused_keys = {"title", "$schema", "default", "examples",
                                                          "additionalProperties"};

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

// Builds a new value and leaves the input alone. {"type": "object", "title": "T", "properties":
// {"n": {"type": "integer", "default": 1}}} becomes {"type": "OBJECT", "properties": {"n":
// {"type": "INTEGER"}}}.
json::value gemini_schema(const json::value& schema) {
  if (const json::array* list = schema.if_array()) {
    json::array out;
    out.reserve(list->size());
    for (const auto& v : *list) out.push_back(gemini_schema(v));
    return out;
  }
  const json::object* object = schema.if_object();
  // Numbers, booleans, null and texts outside "type" end the recursion unchanged.
  if (!object) return schema;
  json::object out;
  out.reserve(object->size());
  for (const auto& [key, value] : *object) {
    if (std::ranges::find(refused_keys, std::string_view(key)) != refused_keys.end()) continue;
    if (key == "type") {
      // A list of types goes as it is: Gemini reads only a single name, which the model must match.
      out[key] = value.is_string() ? json::value(upper_ascii(value.get_string())) : value;
    } else {
      out[key] = gemini_schema(value);
    }
  }
  return out;
}

json::array gemini_declarations(const json::array& tools) {
  json::array out;
  for (const auto& tool : tools) {
    auto name = text_member(tool, "name");
    // An entry without a text name cannot match the list, so it stays in.
    if (name && std::ranges::find(picture_tools, *name) != picture_tools.end()) continue;
    auto copy = [&](std::string_view key) {
      const json::value* v = member(tool, key);
      return v ? *v : json::value(nullptr);
    };
    const json::value* schema = member(tool, "inputSchema");
    json::object declaration;
    declaration["name"] = copy("name");
    declaration["description"] = copy("description");
    // A tool without an input schema still gets the member, as null.
    declaration["parameters"] = schema ? gemini_schema(*schema) : json::value(nullptr);
    out.push_back(std::move(declaration));
  }
  return out;
}

asio::awaitable<Result<json::array>> gemini_tools(std::string door, StopRef stop) {
  auto listing = local::door_request(std::move(door), "tools/list", json::object{}, std::move(stop));
  auto listed = co_await std::move(listing);
  if (!listed) co_return fail(listed.error());
  json::array declarations;
  // An answer without a "tools" array counts as no tools, not as a failure.
  if (const json::value* list = member(*listed, "tools"); list && list->is_array())
    declarations = gemini_declarations(list->get_array());
  json::array tools;
  // The declarations share one object, however many there are. With none, the array stays empty,
  // and gemini_request_body then omits "tools" from the request.
  if (!declarations.empty()) tools.push_back(json::object{{"functionDeclarations", std::move(declarations)}});
  co_return tools;
}

}  // namespace corvella::api
