#pragma once
// A folder chat on Gemini with the user's own key: Corvella runs the agent loop itself. Each pass sends
// the chat to streamGenerateContent, passes thoughts and text to the pane while they stream, carries out
// the function calls the answer asks for through the pane's door of the local tool server, and sends
// their results back, until the model answers without calls.
#include <boost/asio.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/sign_in.h"
#include "core/news.h"
#include "core/records.h"
#include "store/usage.h"
#include "util/json.h"
#include "util/result.h"
#include "util/stop.h"

namespace corvella {
struct App;
}

namespace corvella::api {

namespace asio = boost::asio;

// Requests of one turn at most; the resend of a first request without its thinking level is not one.
inline constexpr int gemini_most_requests = 60;

// The turn on `budget`'s key, which may spend `budget.left` dollars. Ends with success or the failure
// sentence; a signal of `stop` ends whatever it waits on (the answer, a tool call) with "Stopped". The
// token use is booked through `news` however the turn ends, once a request has been made.
asio::awaitable<Result<>> gemini_key_turn(std::shared_ptr<App> app, std::string pane,
                                          std::vector<engines::Message> messages, std::filesystem::path folder,
                                          engines::Pick pick, engines::SignIn budget, engines::NewsFn news,
                                          StopRef stop);

// Where Google's API answers, without a trailing slash.
std::string gemini_api_address();

// The work-step news of one call, as the pane shows our own tools' calls: its start (no `result`), or
// its end with the result text and whether it failed.
struct CallEnd {
  bool failed = false;
  std::string result;
};
json::array gemini_call_news(std::string_view id, std::string_view name, const json::value& args,
                             const std::optional<CallEnd>& end);

// One function call of an answer.
struct GeminiCall {
  std::string name;
  json::value args;
};

// What the whole turn counts across its passes.
struct GeminiTally {
  TurnUsage usage;
  std::uint64_t think_steps = 0;
  bool text_seen = false;
};

// The request body of one pass; without a level the thinking config only asks for the thoughts.
json::object gemini_request_body(const std::string& system, const json::array& contents, const json::array& tools,
                                 const std::optional<std::string>& level);

// Reads the events of one streamed answer, one at a time: news out as they come, the answer's parts
// and calls kept for the next request, the token counts added to the tally.
class GeminiStream {
 public:
  // `key` is masked in every failure text made of what Google sent.
  GeminiStream(engines::NewsFn news, GeminiTally& tally, std::string key);

  // The failure text of an error event, which ends the stream; nothing otherwise.
  std::optional<std::string> take(const json::value& event);
  // At the end of the stream: the open thinking step is closed.
  void finish();

  json::array& parts() { return parts_; }
  std::vector<GeminiCall>& calls() { return calls_; }

 private:
  void close_step();

  engines::NewsFn news_;
  GeminiTally& tally_;
  std::string key_;
  TurnUsage base_;
  json::array parts_;
  std::vector<GeminiCall> calls_;
  std::optional<std::string> open_step_;
};

}  // namespace corvella::api
