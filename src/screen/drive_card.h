#pragma once
// The user's OK before a chat's first Drive run: the Drive card in the chat's answer and a line on the
// Buzz bar, a wait that ends with the user's answer, the chat's Stop, the caller's own stop or the stop
// of all screen work (Esc twice still counts while the card waits), and the Drive allowance kept for
// the chat once the user says yes.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio.hpp>

#include "screen/watch.h"
#include "tools/tool_state.h"
#include "util/result.h"
#include "util/stop.h"

namespace corvella::screen {

struct DriveAsk {
  std::string pane, goal, lines;
  hub::TurnRef turn;
  StopRef call_stop;  // may be none
  hub::ToolStateRef tools;
  // The reader of the user's input while the card waits; the X server's when not given.
  std::function<Result<std::unique_ptr<InputReader>>()> input;
};

// Why nothing runs: the text for the model and the outcome word ("not allowed" or "stopped").
struct DriveRefusal {
  std::string report;
  std::string outcome;
};

// Nothing when the user allowed Drive. An answer that comes after the wait ended does nothing.
boost::asio::awaitable<std::optional<DriveRefusal>> ask_to_drive(DriveAsk ask);

}  // namespace corvella::screen
