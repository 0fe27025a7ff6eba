#pragma once
// The input watcher: while the program drives the real mouse and keyboard (or waits for the user's OK to
// drive), a thread of its own polls the pointer, the mouse buttons and the pressed keys every 25 ms. The
// user's own move, key or click pauses the run; Esc pressed twice within a second stops all screen work.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "screen/state.h"
#include "util/result.h"

namespace corvella::screen {

// One poll of the real input, as the watcher judges it.
struct InputSnapshot {
  std::int32_t x = 0, y = 0;  // desktop pixels; (0, 0) when the pointer cannot be read
  bool escape = false;        // Esc is down
  bool key = false;           // another key is down that the runner does not hold
  bool button = false;        // left, right, middle or a side button is down
  bool operator==(const InputSnapshot&) const = default;
};

// What the input-state reader saw: the pressed keys by name in lower case (Super reads "meta", AltGr
// "alt"), in the reader's order, the pointer and whether any of the five buttons is down. A key or
// button that went down and up again since the last read counts as down, so that a quick tap between
// two polls is not missed.
struct RawInput {
  std::vector<std::string> keys;
  std::int32_t x = 0, y = 0;
  bool button = false;
};

class InputReader {
 public:
  virtual ~InputReader() = default;
  virtual RawInput read() = 0;
};

// The reader of the X server's input state on a connection of its own, closed when the reader goes: the
// key map and the pointer by polling, the taps between polls from XInput 2's raw events (without
// XInput 2, only what is down at the poll). Fails, with the sentence for the user, when it cannot be
// opened.
Result<std::unique_ptr<InputReader>> open_input_reader();

// The snapshot of one read; `held` is a copy of the run's held keys, which are the runner's own.
InputSnapshot snapshot_of(const RawInput& input, const std::vector<std::string>& held);
InputSnapshot input_snapshot(InputReader& reader, const std::vector<std::string>& held);

// The watcher's judgement over its polls: the previous snapshot and the Esc press not yet paired.
class InputWatch {
 public:
  enum class Seen : std::uint8_t { nothing, touch, stop };
  // Takes the first snapshot as the previous one and the run's pointer reference.
  InputWatch(RunState& run, const InputSnapshot& first);
  // One poll: sets the run's flags (and on Esc twice calls stop_everything) and says what it saw.
  Seen poll(const InputSnapshot& now, std::chrono::steady_clock::time_point at);

 private:
  RunState& run_;
  std::uint64_t acted_;
  InputSnapshot previous_;
  std::optional<std::chrono::steady_clock::time_point> escape_;
};

// The watcher thread's body over an open reader; ends at its first poll after `stop` was set. The first
// snapshot, when given, was taken before the thread started (so before the runner first acted).
void watch_input(const RunRef& run, const std::shared_ptr<std::atomic<bool>>& stop,
                 std::unique_ptr<InputReader> reader, std::optional<InputSnapshot> first = std::nullopt);
// The same over a reader of its own; ends at once when none can be opened.
void input_watcher(std::shared_ptr<RunState> run, std::shared_ptr<std::atomic<bool>> stop);

}  // namespace corvella::screen
