#pragma once
// The step runner: carries parsed command lines out in a chat's screen mode through one ScreenHands,
// gating each step, and reports what became of every line. Runs on its caller's thread and blocks it
// for the run's pauses and waits.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "screen/gate.h"
#include "screen/hands.h"
#include "screen/language.h"
#include "screen/outcome.h"
#include "screen/state.h"

namespace corvella::screen {

struct RunContext {
  std::string goal;
  bool system_keys = true;
  std::uint32_t picture_width = 0, picture_height = 0;  // a 0 counts as 1
  std::int32_t origin_x = 0, origin_y = 0;
  std::uint32_t screen_width = 0, screen_height = 0;
  RunRef state;
  ScreenMode mode = ScreenMode::DryRun;
  // Which window takes typed keys, for the gate; unset, the X server is asked (GateContext).
  std::function<std::optional<std::vector<std::string>>()> focused_class;
};

struct StepResult {
  std::string line;
  StepOutcome outcome;
};

struct RunReport {
  std::vector<StepResult> results;
  std::vector<std::string> says, notes;
  std::optional<std::string> done;
  // "bad", "guide", "stopped", "paused", "denied", "refused", "failed" or "ours"; none when every
  // line was handled.
  std::optional<std::string> end;
};

using AskHook = std::function<bool(const ParsedLine& line, const std::string& reason)>;
using ShowHook = std::function<void(const std::string& line, const StepOutcome& outcome)>;

RunReport run_screen_lines(const RunContext& context, const std::vector<ParsedLine>& lines, ScreenHands& hands,
                           const AskHook& ask, const ShowHook& show);

// The nearest whole number, halves away from zero, kept within the signed 32-bit range; NaN gives 0.
std::int32_t saturate(double v);

// The step written back as a command line.
std::string step_text(const ScreenStep& step);

// Waits `ms`, cut short by a stop ("stopped") or a touch or pause ("paused"); nothing when it ran out.
std::optional<std::string> wait_or_interrupt(RunState& state, std::uint64_t ms);

// Lets go of every held key and the given buttons, each release tried twice; the last error.
Result<> release_held(RunState& state, ScreenHands& hands, std::vector<MouseButton>& buttons);

// Adds a not-run result for each of `rest` and sets the end word.
void mark_not_run(RunReport& report, std::span<const ParsedLine> rest, std::string end);

}  // namespace corvella::screen
