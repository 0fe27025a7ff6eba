#pragma once
// The parts of a Buzz run's step that decide from what came back: the text the model is sent, what its
// answer means, and what the run of the step's lines means for the run.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "buzz/buzz.h"
#include "screen/screen_do.h"
#include "screen/state.h"

namespace corvella::buzz {

struct StepMessage {
  bool first = false;
  std::string_view task;
  screen::ScreenMode mode = screen::ScreenMode::DryRun;  // the run's start mode
  bool talk = false;                                      // talk-back or captions on
  std::string_view earlier;
  const std::vector<std::string>* steps = nullptr;  // done so far
  bool unchanged = false;                           // the look found the screen as before
  std::optional<std::pair<std::uint32_t, std::uint32_t>> at;  // where a cut-out lies
};
std::string step_message(const StepMessage& message);

// What a whole answer means: the run ends (`out` then holds its words), or these lines run.
struct AnswerLines {
  std::string lines;
};
std::optional<AnswerLines> read_answer(std::string_view answer, screen::ScreenMode start, BuzzOutcome& out);

// The run of the step `index` (counted from 0) of `line`: its entry and report go into `out`; the result
// is the run's end, or none to go on with the next step.
std::optional<BuzzResult> read_run_result(const screen::ScreenDoResult& run, bool cancelled, std::size_t index,
                                          std::string_view line, screen::ScreenMode start, BuzzOutcome& out);

}  // namespace corvella::buzz
