#pragma once
// The screen_do tool: a block of command lines carried out for a chat in its screen mode. The first
// Drive run of a chat waits for the user's OK on the Drive card; the call opens a screen step in the
// chat's answer, hands the lines to the Buzz bar as bubbles, runs them on the pool for blocking work
// while the chat's Stop is watched, keeps Guide's pictures and closes the step with the run's end.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "screen/runner.h"
#include "screen/state.h"
#include "screen/task.h"
#include "tools/tool_state.h"
#include "util/result.h"
#include "util/stop.h"

namespace corvella {
struct App;
}

namespace corvella::screen {

struct ScreenDoCall {
  std::string pane;
  std::string lines;  // as the caller got them
  std::string goal;   // trimmed, at most 200 characters
  hub::TurnRef turn;  // the chat's running answer: its news, and its stop (the chat's Stop)
  StopRef call_stop;  // the caller's own end of the call; may be none
  hub::ToolStateRef tools;  // the step ids, the cards' table, the pictures folder and the blocking pool
  // The real mouse and keyboard and the watch over the user's input, the X server's when not given.
  std::function<Result<std::unique_ptr<ScreenHands>>()> hands;
  std::function<Result<std::unique_ptr<InputReader>>()> input;
};

struct ScreenDone {
  std::string report;                  // what the model reads
  std::optional<std::string> outcome;  // how the run ended, for the Buzz loop
};
using ScreenDoResult = Result<ScreenDone>;

boost::asio::awaitable<ScreenDoResult> screen_do(ScreenDoCall call);

// One call for the Buzz loop: "Stopped" when the pane has no running answer, else screen_do in that
// answer with a stop of its own; the goal is trimmed and cut to 200 characters here.
boost::asio::awaitable<ScreenDoResult> screen_do_for_buzz(std::shared_ptr<App> app, std::string pane,
                                                          std::string lines, std::string goal);

// The tool runner's form: the report alone.
boost::asio::awaitable<Result<std::string>> screen_do_tool(std::string lines, std::string goal, std::string pane,
                                                           hub::TurnRef turn, StopRef call_stop,
                                                           hub::ToolStateRef tools);

// Guide's pictures kept in the pictures folder as {"name", "path"}, in order; one that cannot be kept is
// left out. Blocks.
json::array keep_guide_pictures(const std::filesystem::path& folder, const std::vector<GuidePicture>& pictures);

// What the Buzz bar does for a call, handed down at set-up; an unset part does nothing. `bubbles` shows
// the lines' bubbles in the mode the call started in; `steps` makes the runner's hook for each finished
// line (the bar moves on, the step news carry the report so far); `after` clears what the bar does for
// the pane, sets its pause when the user's touch ended the run, and tells the pages of the chats that
// left Guide or Drive meanwhile.
struct ScreenBar {
  std::function<void(std::string_view pane, std::string_view lines, ScreenMode mode, const ScreenView& view)>
      bubbles;
  std::function<ShowHook(std::string pane, engines::NewsFn news, std::string step_id)> steps;
  std::function<void(std::string_view pane, bool paused)> after;
};
void set_screen_bar(ScreenBar bar);

}  // namespace corvella::screen
