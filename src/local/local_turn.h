#pragma once
// A chat answered by a model on one of the user's model servers, over the OpenAI-compatible chat
// interface: thinking and text stream to the pane as news, and with a folder the model gets the
// application's tools through the pane's own door, which carries out its calls with the pane's cards.
#include <boost/asio.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/news.h"
#include "core/records.h"
#include "util/json.h"
#include "util/result.h"
#include "util/stop.h"

namespace corvella {
struct App;
}

namespace corvella::local {

namespace asio = boost::asio;

// Requests of one turn at most; a pass is one request with the tool calls its answer asks for.
inline constexpr int most_passes = 60;

// One turn for the pick's model id ("<server id>#<model>"). A signal of `stop` ends whatever the turn
// waits on (the server's answer, a tool call) and sends no further request.
asio::awaitable<Result<>> local_model_turn(std::shared_ptr<App> app, std::string pane,
                                           std::vector<engines::Message> messages,
                                           std::optional<std::filesystem::path> folder, std::string model_id,
                                           engines::NewsFn news, StopRef stop);

// The request body of one pass, keys in the order the servers are sent them.
json::object chat_request_body(std::string_view model, const json::array& messages, bool usage_option,
                               const json::array& tools);

// Why a chat is not sent: the estimate and the 300 tokens of room pass the model's context.
std::string context_overflow_text(std::string_view model, std::uint64_t context, std::uint64_t estimate,
                                  bool with_tools, bool from_ollama, std::string_view server);

// The model ids whose server refused tools; they are offered none until the program ends.
bool is_chat_only(const std::string& model_id);
void add_chat_only(const std::string& model_id);

}  // namespace corvella::local
