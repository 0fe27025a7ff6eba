/*
 * Finds a pane's stop handle and signals it, either the running turn's or the one its open
 * questions share. Each map has its own lock, and no function here holds both. Question entries
 * are counted, so every begin_question needs one end_question, or the handle stays behind.
 */
#include "core/engine_state.h"

namespace corvella::engines {

void signal_running_turn(EngineState& engines, std::string_view pane) {
  StopRef stop;
  {
    std::lock_guard hold(engines.turns_lock);
    auto it = engines.running_turns.find(pane);
    if (it != engines.running_turns.end()) stop = it->second;
  }
  if (stop) stop->signal();  // outside the lock: the callbacks may take other locks
}

void begin_question(EngineState& engines, std::string_view pane) {
  std::lock_guard hold(engines.questions_lock);
  auto it = engines.questions.find(pane);
  if (it == engines.questions.end())
    it = engines.questions.emplace(std::string(pane), std::pair{std::make_shared<StopHandle>(), 0u}).first;
  ++it->second.second;
}

void end_question(EngineState& engines, std::string_view pane) {
  std::lock_guard hold(engines.questions_lock);
  auto it = engines.questions.find(pane);
  // With two questions open, the first end leaves 1 and keeps the handle, signalled or not; the
  // second reaches 0 and erases it, so the next question starts with a fresh one.
  if (it != engines.questions.end() && --it->second.second == 0) engines.questions.erase(it);
}

void signal_question(EngineState& engines, std::string_view pane) {
  StopRef stop;
  {
    std::lock_guard hold(engines.questions_lock);
    if (auto it = engines.questions.find(pane); it != engines.questions.end()) stop = it->second.first;
  }
  if (stop) stop->signal();
}

bool question_stopped(EngineState& engines, std::string_view pane) {
  std::lock_guard hold(engines.questions_lock);
  auto it = engines.questions.find(pane);
  return it != engines.questions.end() && it->second.first->signalled();
}

}  // namespace corvella::engines
