#pragma once
// Talking to a model server: its OpenAI-compatible model list, the Ollama and LM Studio calls that tell
// whether a model is loaded and with how much context, and the small texts made from its answers.
// Everything is asked anew on each call.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "local/servers.h"
#include "util/json.h"

namespace corvella::local {

namespace asio = boost::asio;
using std::chrono::milliseconds;

struct LoadState {
  enum class Loaded : std::uint8_t { unknown, yes, no };
  std::optional<std::uint64_t> running_ctx;  // the context the model runs with now
  std::optional<std::uint64_t> max_ctx;      // the largest context it can take
  bool from_ollama = false;
  Loaded loaded = Loaded::unknown;
  bool operator==(const LoadState&) const = default;
};

// GET (no body) or POST of the JSON body to the origin of the server's url followed by `path`, with the
// key as a bearer key. The JSON of a 2xx answer; nothing for any other outcome.
asio::awaitable<std::optional<json::value>> server_call(ModelServer server, std::string path,
                                                        std::optional<json::value> body, std::optional<std::string> key,
                                                        milliseconds time_out);

// What a server that gives no answer at all is told as: it begins with the server's name.
std::string not_answering_text(const ModelServer& server);

// The names from GET url + "/models", or the sentence (beginning with the server's name) of what failed.
asio::awaitable<Result<std::vector<std::string>>> server_models(ModelServer server, std::optional<std::string> key,
                                                                milliseconds time_out);

// The names of a model list answer: "data", else "models"; each element's "id", else its "name".
std::vector<std::string> model_names(const json::value& answer);

// Equal once a final ":latest" is dropped and both are in lower case.
bool same_model(std::string_view a, std::string_view b);

// From Ollama's GET /api/ps and LM Studio's GET /api/v0/models; nothing when the answer says nothing
// of the model in the way described in each.
std::optional<LoadState> ollama_load_state(const json::value& answer, std::string_view model);
std::optional<LoadState> lmstudio_load_state(const json::value& answer, std::string_view model);

// What the server says of the model within 1.5 seconds; the empty state when it says nothing in time.
asio::awaitable<LoadState> probe_load_state(ModelServer server, std::optional<std::string> key, std::string model);

// 512, 1k, 3k, 128k: a count below 1000 as it is, else in units of 1024 rounded half away from zero.
std::string context_label(std::uint64_t count);

// The text for a failure status of the server, with up to 200 characters of its body. The server's key
// never shows in it: servers and proxies can echo a request's headers.
std::string server_error_text(const ModelServer& server, long status, std::string_view body,
                              const std::optional<std::string>& key);

// What one picture part counts for in the estimate, whatever its size.
inline constexpr std::uint64_t picture_tokens = 1'000;
// A rough token count of the messages: their compact JSON's bytes times 10, divided by 33, without the
// picture parts, which count `picture_tokens` each.
std::uint64_t estimate_tokens(const json::array& messages);

// The text with every occurrence of the key replaced by "[key]".
std::string without_key(std::string_view text, const std::optional<std::string>& key);

}  // namespace corvella::local
