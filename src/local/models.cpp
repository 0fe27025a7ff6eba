/*
 * Builds the requests to a model server and turns its answers into model names, load states, token
 * estimates and error sentences. Two coroutines do the network work: one lists models from the url
 * itself and explains each failure in a sentence, the other calls paths at the server's origin and
 * reduces each failure to an empty answer. The load probe runs on the second and hands the JSON to
 * pure functions that read one kind of server's shape each. No state is shared between calls, so
 * the caller passes server and key every time. The key is cut out of model names and error texts
 * before they are returned.
 */
#include "local/models.h"

#include <algorithm>

#include "local/client.h"
#include "local/web_address.h"
#include "util/text.h"

namespace corvella::local {

namespace {

using Clock = std::chrono::steady_clock;

// A count as a server writes it: a whole JSON number not below 0.
std::optional<std::uint64_t> whole_count(const json::value* v) {
  if (!v) return std::nullopt;
  // A JSON number may be held as unsigned or signed, so both are tried. 4096 passes either way,
  // while -1, 4096.0 and the text "4096" give nothing.
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// Changes only the bytes A to Z, so it also works on bytes that are not valid UTF-8; same_model
// needs it for such names.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  return out;
}

// The servers' own calls, such as /api/ps, start at the root and not under /v1, so scheme, host
// and port are kept and the whole path is dropped.
std::string origin_of(const ModelServer& server) {
  if (auto url = parse_web_address(server.url); url && url->special && !url->host.empty()) {
    std::string out = url->scheme + "://" + url->host;
    if (url->port) out += ":" + std::to_string(*url->port);
    return out;
  }
  // An address that does not parse is kept as text and loses only its "/v1" endings, however many
  // follow each other.
  std::string_view rest = server.url;
  while (rest.ends_with("/v1")) rest.remove_suffix(3);
  return std::string(rest);
}

// The body decides the method: a null pointer makes a GET. The JSON is written out here, so the
// pointer need only be valid during this call. An empty key sends no Authorization header.
http::Options request_to(std::string url, const json::value* body, const std::optional<std::string>& key,
                         milliseconds time_out) {
  http::Options o = local_request(body ? "POST" : "GET", std::move(url));
  if (body) {
    o.body = to_json(*body);
    o.headers.emplace_back("Content-Type", "application/json");
  }
  if (key && !key->empty()) o.headers.emplace_back("Authorization", "Bearer " + *key);
  o.total_timeout = time_out;
  return o;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// Never negative: once the deadline has passed this is 0, which server_call takes as no time left
// and answers without a request.
milliseconds left_until(Clock::time_point deadline) {
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

}  // namespace

std::string without_key(std::string_view text, const std::optional<std::string>& key) {
  // An empty key must return here: find would match it at position 0 each time and the loop would
  // never end.
  if (!key || key->empty()) return std::string(text);
  std::string out;
  for (;;) {
    auto at = text.find(*key);
    // When the key is not found, `at` is npos and substr takes all that remains, so the tail is
    // added before the return. With the key "abc", "x abc y" becomes "x [key] y".
    out += text.substr(0, at);
    if (at == std::string_view::npos) return out;
    out += "[key]";
    text.remove_prefix(at + key->size());
  }
}

// The parameters are taken by value because the coroutine's frame must own them while it waits; a
// caller's temporaries may be gone by then. An error status, a broken transfer and a body that is
// not JSON all look the same to the caller, which suits probing for a kind of server.
asio::awaitable<std::optional<json::value>> server_call(ModelServer server, std::string path,
                                                        std::optional<json::value> body, std::optional<std::string> key,
                                                        milliseconds time_out) {
  // No time left is no answer; the client would read a limit of 0 as none at all.
  if (time_out <= milliseconds(0)) co_return std::nullopt;
  auto r = co_await http::fetch_async(request_to(origin_of(server) + path, body ? &*body : nullptr, key, time_out));
  if (!r.complete() || !is_success(r.status)) co_return std::nullopt;
  auto parsed = parse_json(r.body);
  if (!parsed) co_return std::nullopt;
  co_return std::move(*parsed);
}

std::string not_answering_text(const ModelServer& server) {
  return server.name + " is not answering. Is it on, and is this computer on the same network?";
}

asio::awaitable<Result<std::vector<std::string>>> server_models(ModelServer server, std::optional<std::string> key,
                                                                milliseconds time_out) {
  auto r = co_await http::fetch_async(request_to(server.url + "/models", nullptr, key, time_out));
  // Silence is told apart from a broken exchange: a time-out, or a failure before any answer, asks
  // whether the server is on. Other incomplete endings get the shorter sentence below. The status
  // is looked at only after both checks.
  if (r.ending == http::Ending::timed_out || (r.ending == http::Ending::failed && !r.answered()))
    co_return fail(not_answering_text(server));
  if (!r.complete()) co_return fail(server.name + " could not be reached");
  if (r.status == 401 || r.status == 403) co_return fail(server.name + " did not accept the key");
  if (!is_success(r.status)) co_return fail(server.name + " answered with error " + std::to_string(r.status));
  auto parsed = parse_json(r.body);
  if (!parsed)
    co_return fail(server.name + " did not answer like an OpenAI-compatible server. Check that the address ends in /v1.");
  auto names = model_names(*parsed);
  // The names are the server's own text and could echo the key, so they are cleaned like an error
  // body.
  for (auto& n : names) n = without_key(n, key);
  co_return names;
}

std::vector<std::string> model_names(const json::value& answer) {
  const json::value* list = member(answer, "data");
  // Only a "data" that is missing or not an array leads to "models"; an empty "data" array stands
  // as an empty list.
  if (!list || !list->is_array()) list = member(answer, "models");
  std::vector<std::string> out;
  if (!list || !list->is_array()) return out;
  for (const auto& item : list->get_array()) {
    if (!item.is_object()) continue;
    auto name = text_member(item, "id");
    if (!name) name = text_member(item, "name");
    if (name) out.emplace_back(*name);
  }
  return out;
}

// The ending is dropped before the case is lowered, so "Llama3:latest" equals "llama3" but
// "llama3:LATEST" does not. Text that is not valid UTF-8 gets the ASCII lowering instead.
bool same_model(std::string_view a, std::string_view b) {
  auto plain = [](std::string_view s) {
    if (s.ends_with(":latest")) s.remove_suffix(7);
    return is_valid_utf8(s) ? lower_text(s) : ascii_lower(s);
  };
  return plain(a) == plain(b);
}

std::optional<LoadState> ollama_load_state(const json::value& answer, std::string_view model) {
  const json::value* list = member(answer, "models");
  if (!list || !list->is_array()) return std::nullopt;
  // Starts as not loaded: a proper list without the model is an answer in itself, unlike in
  // lmstudio_load_state, where an unlisted model gives nothing.
  LoadState state{.from_ollama = true, .loaded = LoadState::Loaded::no};
  for (const auto& item : list->get_array()) {
    if (!item.is_object()) continue;
    auto name = text_member(item, "name");
    if (!name) name = text_member(item, "model");
    if (!name || !same_model(*name, model)) continue;
    state.running_ctx = whole_count(member(item, "context_length"));
    state.loaded = LoadState::Loaded::yes;
    break;
  }
  return state;
}

std::optional<LoadState> lmstudio_load_state(const json::value& answer, std::string_view model) {
  const json::value* list = member(answer, "data");
  if (!list || !list->is_array()) return std::nullopt;
  for (const auto& item : list->get_array()) {
    if (!item.is_object()) continue;
    auto id = text_member(item, "id");
    if (!id || !same_model(*id, model)) continue;
    LoadState state;
    auto status = text_member(item, "state");
    // Without a "state" text, `loaded` stays unknown. Any text other than "loaded" counts as not
    // loaded, and then no running context is read, though the largest one still is.
    if (status) state.loaded = *status == "loaded" ? LoadState::Loaded::yes : LoadState::Loaded::no;
    if (status == "loaded") state.running_ctx = whole_count(member(item, "loaded_context_length"));
    state.max_ctx = whole_count(member(item, "max_context_length"));
    return state;
  }
  return std::nullopt;
}

asio::awaitable<LoadState> probe_load_state(ModelServer server, std::optional<std::string> key, std::string model) {
  // Each request's own limit ends at the deadline at the latest, so the two together never pass it.
  auto deadline = Clock::now() + milliseconds(1500);
  // If the first request uses its full 900 ms, the second gets at most the remaining 600 ms.
  auto limit = [&] { return std::min(milliseconds(900), left_until(deadline)); };
  auto ps = co_await server_call(server, "/api/ps", std::nullopt, key, limit());
  std::optional<LoadState> state = ps ? ollama_load_state(*ps, model) : std::nullopt;
  // A well-formed Ollama list ends the probe even when the model is not in it; LM Studio is asked
  // only when that list could not be had.
  if (state) co_return *state;
  auto models = co_await server_call(server, "/api/v0/models", std::nullopt, key, limit());
  state = models ? lmstudio_load_state(*models, model) : std::nullopt;
  co_return state.value_or(LoadState{});
}

std::string context_label(std::uint64_t count) {
  if (count < 1000) return std::to_string(count);
  // Adding half a unit before the integer division does the rounding: 1535 gives 1k, 1536 gives
  // 2k, and 1000 already shows as 1k.
  return std::to_string((count + 512) / 1024) + "k";
}

std::string server_error_text(const ModelServer& server, long status, std::string_view body,
                              const std::optional<std::string>& key) {
  // These statuses have fixed sentences and return before the body is touched; only the others
  // quote it.
  if (status == 401 || status == 403) return server.name + " did not accept the key. Check it on the Usage and keys page.";
  if (status == 404) return server.name + " does not have that model any more";
  // The key goes before the cut, so that no part of it is left at the end of the 200 characters.
  std::string text = without_key(trim_white_space(lossy_utf8(body)), key);
  std::string detail = first_chars_text(text, 200);
  return server.name + " answered with error " + std::to_string(status) + (detail.empty() ? "" : ": " + detail);
}

std::uint64_t estimate_tokens(const json::array& messages) {
  std::uint64_t bytes = 0;
  std::uint64_t pictures = 0;
  for (const auto& m : messages) {
    const json::value* content = member(m, "content");
    const json::array* parts = content ? content->if_array() : nullptr;
    if (!parts) {
      bytes += to_json(m).size();
      continue;
    }
    // A picture's bytes are not read as text: each counts as a fixed share of the context.
    json::value text_only = m;
    // `kept` refers into the copy, which is emptied and refilled from the original's parts. Role
    // and other members therefore still count, and the caller's messages stay unchanged. A content
    // array was found, so `m` is an object and as_object cannot fail.
    json::array& kept = text_only.as_object()["content"].as_array();
    kept.clear();
    for (const auto& part : *parts) {
      if (text_member(part, "type") == "image_url") ++pictures;
      else kept.push_back(part);
    }
    bytes += to_json(text_only).size();
  }
  // Multiplying first and dividing the total once loses less to rounding than dividing per
  // message. 330 bytes and one picture give 100 + 1000 = 1100.
  return bytes * 10 / 33 + pictures * picture_tokens;
}

}  // namespace corvella::local
