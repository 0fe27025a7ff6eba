#pragma once
// Asking the user in the chat: the OK card of a risky screen step, on which the step runner's thread
// waits; the Drive card with its rows; the short words of the step bubbles; and the token watch that
// turns the chat's Stop into a pause of a screen run.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

// What hears that a pane starts (true) or stops (false) waiting for the user's OK, handed down by the Buzz
// bar; none hears nothing. Both OK waits call `tell_ok_wait`, the start before anything is said.
void set_ok_wait(std::function<void(std::string_view pane, bool waiting)> heard);
void tell_ok_wait(std::string_view pane, bool waiting);
// Tells the start now and the end when it goes, on every way out of a wait.
class OkWaitMark {
 public:
  explicit OkWaitMark(std::string pane);
  ~OkWaitMark();
  OkWaitMark(const OkWaitMark&) = delete;
  OkWaitMark& operator=(const OkWaitMark&) = delete;

 private:
  std::string pane_;
};

// The OK card {id, file, act, state, note, diff} in that state through the news sink.
void post_step_card(const engines::NewsFn& news, std::string_view id, std::string_view line, std::string_view reason,
                    std::string_view state, json::value rows);
// The Drive card in that state.
void drive_intro(const hub::RunningTurn& turn, std::string_view id, std::string_view state, json::value rows);
// The head row, then [" ", line] for each line of `lines` that is not blank, untrimmed.
json::array card_rows(json::array head, std::string_view lines);

// Runs `f` once the handle (none: never) is signalled, until this goes.
class OnStop {
 public:
  OnStop(StopRef stop, std::function<void()> f);
  ~OnStop();
  OnStop(const OnStop&) = delete;
  OnStop& operator=(const OnStop&) = delete;

 private:
  StopRef stop_;
  std::uint64_t id_ = 0;
};
bool signalled(const StopRef& stop);

// Puts a screen card's waiting entry in the cards' table under `id`: `told` hears the user's answer, or
// none when the entry goes unanswered. The entry has a turn of its own with the answer's news and stop,
// so that "all" on a screen card is a yes for this card only, never for the answer's file changes.
void enter_card_wait(hub::ToolState& tools, const std::string& id, const hub::RunningTurn& turn,
                     const std::function<void(std::optional<bool>)>& told);
// Takes the entry out again, with an "always" it left; nothing happens when it is gone.
void leave_card_wait(hub::ToolState& tools, std::string_view id);

class XConnection;

// How long the window given back has before the run acts in it.
inline constexpr std::chrono::milliseconds give_back_wait{80};

// The window the user works in when Corvella starts to ask, kept when it is another program's (not in a
// hidden run, and only in an X11 session), so that an answer given in Corvella's own window can give the
// keyboard back to it.
class FrontWindow {
 public:
  FrontWindow();
  ~FrontWindow();
  FrontWindow(const FrontWindow&) = delete;
  FrontWindow& operator=(const FrontWindow&) = delete;
  // When one of Corvella's own windows is in front now, brings the kept window back to the front; true
  // when it did, and the caller then gives it 80 ms before it acts.
  bool give_back();

 private:
  std::unique_ptr<XConnection> x_;
  std::optional<unsigned long> window_;
};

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
