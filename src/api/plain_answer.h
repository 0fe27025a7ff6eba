#pragma once
// ChatGPT and Gemini on the user's key in a chat without a folder: one streamed request to the company's
// HTTP API with no tools, its text pieces and token use as the pane's news, the company's refusals in
// plain words, and a stop handle in the app's `api_stops` so that "stop" ends it at once.
#include <memory>

#include "core/turn.h"

namespace corvella::api {

// The answer of `turn.pick` ("codex" or "gemini") on the key in `turn.sign_in`. Ends with success, the
// failure sentence, or "Stopped" (nothing booked then). A pane answers one such question at a time; a
// second one meanwhile ends with "This chat is still answering".
asio::awaitable<Result<>> plain_key_answer(std::shared_ptr<App> app, engines::TurnRequest turn);

// A refusal of the company's API in the user's words: the classifier's sentence for "<status> <message>",
// else "API key call failed (<status>): " and the first 250 characters of the error body's message, in
// which the key is "[key]".
std::string refusal_text(std::string_view kind, long status, std::string_view body, std::string_view key);

// {"text": value} when the value is a string that is not empty; nothing otherwise.
void send_text_piece(const engines::NewsFn& news, const json::value& value);

}  // namespace corvella::api
