#pragma once
// One turn of a pane's answer, as the answer path hands it to whoever writes it: the pane's engine (the
// agent programs, a local model server, Gemini on a key) or, for ChatGPT and Gemini on a key without a
// folder, the company's HTTP API. Both report through the turn's news forwarder and end with success or
// the failure sentence; a stopped turn ends with "Stopped".
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/news.h"
#include "core/records.h"
#include "core/runtime.h"
#include "util/result.h"

namespace corvella {
struct App;
}

namespace corvella::engines {

// How a turn is paid on a key: the key and the dollars left under this month's cap (always above 0).
struct SignIn {
  std::string key;
  double left = 0;
};

inline constexpr const char* stopped_text = "Stopped";
// How a turn on a key ends when it has spent the dollars it was given.
inline constexpr const char* key_limit_text = "The monthly API limit is reached";

struct TurnRequest {
  std::string pane;
  Pick pick;
  std::vector<Message> messages;
  std::optional<std::filesystem::path> folder;  // accepted by the folder check
  NewsFn news;                                  // the pane's news forwarder
  std::optional<SignIn> sign_in;                // on a key: the key and the dollars it may spend
};

using TurnRunner = std::function<asio::awaitable<Result<>>(std::shared_ptr<App>, TurnRequest)>;

// The messages an engine that knows `seen` of them has not had yet, as one message.
TurnMessage unseen_message(const std::vector<Message>& messages, std::size_t seen);

// One turn of the pick's engine, and the plain answer on a key. Only the composition root knows every
// engine, so these two are carried out there (root/turn.cpp); the question's road reaches them through
// `Answerers`, which tests fill with their own.
asio::awaitable<Result<>> run_engine_turn(std::shared_ptr<App> app, TurnRequest turn);

// The plain streamed answer of the company's HTTP API on the key in `turn.sign_in`.
asio::awaitable<Result<>> api_key_answer(std::shared_ptr<App> app, TurnRequest turn);

// Who writes the answers; tests put their own in place.
struct Answerers {
  TurnRunner engine_turn = run_engine_turn;
  TurnRunner api_answer = api_key_answer;
};

}  // namespace corvella::engines
