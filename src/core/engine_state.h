#pragma once
// The chat engines' shared record: each member under its own lock. Lock order: `claude_processes`
// before `running_turns`, `agent_connections` before `agent_sessions`; no lock is held across a wait.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "util/stop.h"

namespace corvella::hub {
struct ToolState;
}

namespace corvella::engines {

struct ClaudeProcess;
struct ClaudeStarting;
struct AgentConnection;
struct AgentSession;

// A reviewer process waiting in the pool, with the moment it was started.
struct ReadyReviewer {
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<ClaudeProcess> process;
};

struct EngineState {
  EngineState() = default;
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;
  // Ends the agent programs still running: a request that still waits on one holds its connection, and
  // that wait ends only with the program's output (defined with the engines' exit steps).
  ~EngineState();

  StoreHandle store;
  std::shared_ptr<hub::ToolState> tools;
  // Set once by the set-up step: when the pane's answer runs on another computer, stops that run and
  // answers true. Unset, no answer runs elsewhere.
  std::function<bool(std::string_view pane)> far_stop;
  // The engine turn that runs in each pane: pane id -> its stop handle. A pane runs one turn at a time.
  std::mutex turns_lock;
  std::map<std::string, StopRef, std::less<>> running_turns;
  // The last pictures of each pane's chat while its turn runs, for the picture tool.
  std::mutex pictures_lock;
  std::map<std::string, std::vector<std::string>, std::less<>> chat_pictures;
  // The questions being answered, by pane, from their start to their end, with the stop handle that a
  // stop signals before the pane's engine turn has begun; the questions of one pane share it.
  std::mutex questions_lock;
  std::map<std::string, std::pair<StopRef, unsigned>, std::less<>> questions;
  // Each pane's Claude Code process, kept between turns while it fits.
  std::mutex claude_lock;
  std::map<std::string, std::shared_ptr<ClaudeProcess>, std::less<>> claude_processes;
  // The starts in progress, by pane (under `claude_lock` too): a pane starts one process at a time.
  std::map<std::string, std::shared_ptr<ClaudeStarting>, std::less<>> claude_starting;
  // The shared connection of each agent kind ("codex", "gemini"), replaced only when it closed.
  std::mutex connections_lock;
  std::map<std::string, std::shared_ptr<AgentConnection>, std::less<>> agent_connections;
  // The panes' agent sessions by (pane, kind); kinds "codex", "codex-key" and "gemini".
  std::mutex sessions_lock;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<AgentSession>, std::less<>> agent_sessions;
  // The Claude Code process that waits for the Auto router's next message.
  std::mutex router_lock;
  std::shared_ptr<ClaudeProcess> router;
  // The reviewer processes that wait for the next reviews, oldest first.
  std::mutex reviewers_lock;
  std::vector<ReadyReviewer> reviewers;
  // The one Claude Code process that serves Buzz's steps, whichever chat they come from.
  std::mutex buzz_lock;
  std::shared_ptr<ClaudeProcess> buzz;
  // Under `buzz_lock`: how many times that process was started since the program began.
  std::uint64_t buzz_starts = 0;
  // Set once by the set-up step: ends a pane's agent session and forgets its link to another app's chat.
  // Unset, only the session is ended.
  std::function<void(std::string_view pane)> forget_pane;
};

// Signals the pane's running engine turn, if any; the turn removes its own entry when it ends.
void signal_running_turn(EngineState& engines, std::string_view pane);

// A question of the pane from its start to its end, so that a stop that comes before its engine turn
// begins is not lost; a stop signals the question before the turn (`stop_pane`), and a turn looks at
// the question after it registered, so that one of the two sees the other.
void begin_question(EngineState& engines, std::string_view pane);
void end_question(EngineState& engines, std::string_view pane);
void signal_question(EngineState& engines, std::string_view pane);
bool question_stopped(EngineState& engines, std::string_view pane);

}  // namespace corvella::engines
