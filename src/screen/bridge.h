#pragma once
// Asking the user in the chat: the OK card of a risky screen step, on which the step runner's thread
// waits; the Drive card with its rows; the short words of the step bubbles; and the token watch that
// turns the chat's Stop into a pause of a screen run.
#include <cstdint>
#include <string>
#include <string_view>

#include "screen/state.h"
#include "tools/tool_state.h"
#include "util/json.h"
#include "util/stop.h"

namespace corvella::screen {

// What the OK card's wait needs besides the step.
struct WaitContext {
  std::string pane;
  hub::TurnRef turn;            // the chat's running answer: its news sink, and its stop (the chat's Stop)
  StopRef run_stop;             // the run's own stop; may be none
  hub::ToolStateRef tools;      // the table of waiting cards
  std::uint64_t stop_seen = 0;  // the stop counter when the run began
};

// Sends the OK card and blocks the calling thread (never a task of the async runtime) until the user
// answers, the chat's answer or the run is stopped, or all screen work is stopped. True when the step
// may run now. There is no time limit.
bool wait_for_ok(const WaitContext& context, std::string_view line, std::string_view reason);

// The OK card {id, file, act, state, note, diff} in that state through the news sink.
void post_step_card(const engines::NewsFn& news, std::string_view id, std::string_view line, std::string_view reason,
                    std::string_view state, json::value rows);
// The Drive card in that state.
void drive_intro(const hub::RunningTurn& turn, std::string_view id, std::string_view state, json::value rows);
// The head row, then [" ", line] for each line of `lines` that is not blank, untrimmed.
json::array card_rows(json::array head, std::string_view lines);

// Line feeds read as spaces; more than 60 characters are cut to 57 and "...".
std::string short_text(std::string_view text);
// `label "name"` with the name cut by short_text, or `label here` without a name.
std::string name_label(std::string_view label, std::string_view name);

// Until it goes: the chat's Stop or the run's own stop halts the run (its `halted`, then `touched`), so
// the runner ends it as paused before its next line.
class TokenWatcher {
 public:
  TokenWatcher(StopRef turn_stop, StopRef run_stop, const RunRef& run);
  ~TokenWatcher();
  TokenWatcher(const TokenWatcher&) = delete;
  TokenWatcher& operator=(const TokenWatcher&) = delete;

 private:
  StopRef turn_stop_, run_stop_;
  std::uint64_t turn_id_ = 0, run_id_ = 0;
};

}  // namespace corvella::screen
