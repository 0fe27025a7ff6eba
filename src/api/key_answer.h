#pragma once
// How an answer on the user's own key ends: the record the page shows, worded from the turn's outcome so
// that the user reads what to do (and never the key itself).
#include <memory>
#include <string>
#include <string_view>

#include "core/turn.h"
#include "util/json.h"

namespace corvella::api {

// The text with every occurrence of the key replaced by "[key]".
std::string mask_key(std::string text, std::string_view key);

// {} for success; {"error": "Stopped"}; the cap text with "out" when the turn spent its budget; a text
// that already says what to do as it stands; a recognised company error in its plain words; else
// "<company> on your API key stopped: <text>".
json::object key_answer_record(std::string_view kind, double cap, const Result<>& outcome, std::string_view key);

// Claude on the user's key: sends {"paid": true}, runs the turn with the key and its budget, and words
// its end with the Claude cap.
asio::awaitable<json::object> claude_key_turn(std::shared_ptr<App> app, engines::TurnRequest turn,
                                              engines::TurnRunner run);

}  // namespace corvella::api
