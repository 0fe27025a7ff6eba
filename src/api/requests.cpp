/*
 * Builds the HTTP path and JSON body of a chat request in the shape that each of three companies
 * expects, along with the key headers. The chat is first cut to its window and turned into entries
 * with text and base64 pictures; the branch for the kind then maps those entries to its own roles
 * and parts. The key goes into the headers alone, never into the path or body. Picture files are
 * loaded on the way, so building a body can block and can fail.
 */
#include "api/requests.h"

#include "core/chat_text.h"
#include "core/chat_text.h"
#include "rules/prompts.h"
#include "tools/pictures.h"

namespace corvella::api {

namespace {

constexpr std::chrono::milliseconds connect_limit{15'000};

// Borrows the message from the caller's vector, so an entry must not outlive the call that builds
// the body.
struct Entry {
  const engines::Message* message;
  std::string text;
  std::vector<std::pair<std::string, std::string>> pictures;  // MIME type, base64
};

// The text part is added even when there are no pictures, and it comes last: the cache mark in
// `api_request_body` is put on the last part and needs one to exist.
json::array anthropic_parts(const Entry& e) {
  json::array parts;
  for (const auto& [mime, data] : e.pictures)
    parts.push_back(json::object{{"type", "image"}, {"source", json::object{{"type", "base64"}, {"media_type", mime}, {"data", data}}}});
  parts.push_back(json::object{{"type", "text"}, {"text", e.text}});
  return parts;
}

json::array openai_parts(const Entry& e) {
  json::array parts;
  for (const auto& [mime, data] : e.pictures) {
    // Pictures travel inside the request as a data URL, for example "data:image/png;base64,"
    // followed by the data.
    std::string address = "data:" + mime;
    address += ";base64,";
    address += data;
    parts.push_back(json::object{{"type", "input_image"}, {"image_url", std::move(address)}});
  }
  // The Responses API tells what the user wrote from earlier answers by the part's type as well as
  // by the role.
  bool user = e.message->role == "user";
  parts.push_back(json::object{{"type", user ? "input_text" : "output_text"}, {"text", e.text}});
  return parts;
}

json::array gemini_parts(const Entry& e) {
  json::array parts;
  for (const auto& [mime, data] : e.pictures)
    parts.push_back(json::object{{"inlineData", json::object{{"mimeType", mime}, {"data", data}}}});
  parts.push_back(json::object{{"text", e.text}});
  return parts;
}

}  // namespace

// Letters, digits, '-', '.' and '_' pass: "gemini-2.5-pro" does, "a/b" and "a?b" do not.
bool usable_gemini_model(std::string_view model) {
  for (char c : model) {
    bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!fits) return false;
  }
  return true;
}

// Sets a limit for connecting only, as a streamed answer may take long; a caller that wants a
// total limit adds it, as the key check does.
http::Options api_http_client() { return http::Options{.connect_timeout = connect_limit}; }

// A kind other than "codex" or "claude" gets Google's header, so callers have to settle the kind
// beforehand.
void key_test_headers(http::Options& request, std::string_view kind, std::string_view key) {
  if (kind == "codex") {
    request.headers.emplace_back("Authorization", "Bearer " + std::string(key));
  } else if (kind == "claude") {
    request.headers.emplace_back("x-api-key", std::string(key));
    request.headers.emplace_back("anthropic-version", "2023-06-01");
  } else {
    request.headers.emplace_back("x-goog-api-key", std::string(key));
  }
}

Result<ApiRequest> api_request_body(const engines::Pick& pick, const std::vector<engines::Message>& messages,
                                    std::string_view extra) {
  // The window, starting at the user's message: a company may refuse a chat that opens with an answer.
  std::size_t first = history_window(messages);
  // With roles assistant, user, assistant in the window, `first` moves on by one to the user's
  // message. The loop stops at the last message whatever its role, so the window never becomes
  // empty, and a window of one message stays as it is.
  if (messages.size() - first >= 2) {
    while (first + 1 < messages.size() && messages[first].role != "user") ++first;
  }
  std::vector<Entry> entries;
  for (std::size_t i = first; i < messages.size(); ++i) {
    Entry e{&messages[i], message_text(messages[i]), {}};
    std::vector<engines::Picture> pictures;
    add_message_pictures(messages[i], pictures);
    for (const auto& p : pictures) {
      auto data = engines::picture_base64(p.path);
      // One picture that cannot be loaded fails the whole request instead of being left out
      // silently.
      if (!data) return fail(data.error());
      e.pictures.emplace_back(p.type, std::move(*data));
    }
    entries.push_back(std::move(e));
  }
  std::string system = engines::plain_chat_prompt;
  system += rules::rules_prompt(std::nullopt);
  system += extra;

  ApiRequest out;
  json::object& body = out.body;
  if (pick.kind == "claude") {
    json::array list;
    for (const auto& e : entries) list.push_back(json::object{{"role", e.message->role}, {"content", anthropic_parts(e)}});
    if (!list.empty()) {
      // Marks the end of the chat so far as a cache point, so that the next request, which repeats
      // this beginning, can reuse it.
      json::object& last_text = list.back().get_object()["content"].get_array().back().get_object();
      last_text["cache_control"] = json::object{{"type", "ephemeral"}};
    }
    out.path = "/v1/messages";
    body["model"] = pick.model;
    body["max_tokens"] = 32000;
    body["stream"] = true;
    // A cache point of its own lets the system text be reused even when the messages after it
    // differ.
    body["system"] = json::array{json::object{{"type", "text"}, {"text", system}, {"cache_control", json::object{{"type", "ephemeral"}}}}};
    body["messages"] = std::move(list);
    if (pick.level) body["output_config"] = json::object{{"effort", *pick.level}};
  } else if (pick.kind == "codex") {
    json::array list;
    for (const auto& e : entries) list.push_back(json::object{{"role", e.message->role}, {"content", openai_parts(e)}});
    out.path = "/v1/responses";
    body["model"] = pick.model;
    body["stream"] = true;
    // Asks OpenAI not to keep the response; the chat is sent along in `input` each time instead.
    body["store"] = false;
    body["instructions"] = system;
    body["input"] = std::move(list);
    // Chats on the same model share this key, which helps requests with the same beginning reach
    // the same cache.
    body["prompt_cache_key"] = "corvella-" + pick.model;
    // "ultra" is sent as "max"; other levels go out unchanged.
    if (pick.level) body["reasoning"] = json::object{{"effort", *pick.level == "ultra" ? std::string("max") : *pick.level}};
  } else {
    // The model goes into the path, where a slash or a query would change what is asked.
    if (!usable_gemini_model(pick.model)) return fail("That model name does not work");
    json::array list;
    for (const auto& e : entries)
      list.push_back(json::object{{"role", e.message->role == "user" ? "user" : "model"}, {"parts", gemini_parts(e)}});
    // `alt=sse` asks for the stream as server-sent events; without it Google streams one JSON
    // array.
    out.path = "/v1beta/models/" + pick.model + ":streamGenerateContent?alt=sse";
    body["systemInstruction"] = json::object{{"parts", json::array{json::object{{"text", system}}}}};
    body["contents"] = std::move(list);
    // `request_answer` removes this whole member and asks once more when the first try gets a 400,
    // so any other setting placed in it would be lost on that second try.
    if (pick.level) body["generationConfig"] = json::object{{"thinkingConfig", json::object{{"thinkingLevel", *pick.level}}}};
  }
  return out;
}

}  // namespace corvella::api
