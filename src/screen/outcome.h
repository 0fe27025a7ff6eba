#pragma once
// How one command line of a screen run ended, with the fixed word that the run's report and the chat's
// step show for it.
#include <cstdint>
#include <string_view>

namespace corvella::screen {

// A would-be outcome of Dry run carries what the safety gate would have said.
enum class WouldVerdict : std::uint8_t { run, ask, refuse };

struct StepOutcome {
  enum class Kind : std::uint8_t { done, would, shown, not_done, refused, not_understood, failed, not_run };
  Kind kind = Kind::not_run;
  WouldVerdict verdict = WouldVerdict::run;  // read only for `would`
  bool operator==(const StepOutcome&) const = default;
};

// "done", "would run", "would ask you", "would be refused", "shown", "not done",
// "refused by the safety rules", "not understood", "did not work" or "not run".
std::string_view outcome_word(StepOutcome outcome);

}  // namespace corvella::screen
