#pragma once
// How one command line of a screen run ended, with the fixed word that the run's report and the chat's
// step show for it.
#include <cstdint>
#include <string>
#include <string_view>

#include "screen/gate.h"

namespace corvella::screen {

// What became of one line. A would-be outcome of Dry run carries in `verdict` what the safety gate would
// have said; `text` carries the reason or the error.
struct StepOutcome {
  enum class Kind : std::uint8_t { done, would, shown, not_done, refused, not_understood, failed, not_run };
  Kind kind = Kind::done;
  GateVerdict verdict;
  std::string text;
};

// "done", "would run", "would ask you", "would be refused", "shown", "not done",
// "refused by the safety rules", "not understood", "did not work" or "not run".
std::string_view outcome_word(const StepOutcome& outcome);

}  // namespace corvella::screen
