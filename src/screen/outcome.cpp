/*
 * Turns an outcome into its fixed word by its kind alone, except for a would-be outcome, which is
 * worded by the gate's verdict.
 */
#include "screen/outcome.h"

namespace corvella::screen {

std::string_view outcome_word(const StepOutcome& outcome) {
  using Kind = StepOutcome::Kind;
  switch (outcome.kind) {
    case Kind::done: return "done";
    case Kind::would:
      switch (outcome.verdict.kind) {
        case GateKind::allowed: return "would run";
        case GateKind::ask: return "would ask you";
        case GateKind::refuse: return "would be refused";
      }
      return "would run";
    case Kind::shown: return "shown";
    case Kind::not_done: return "not done";
    case Kind::refused: return "refused by the safety rules";
    case Kind::not_understood: return "not understood";
    case Kind::failed: return "did not work";
    case Kind::not_run: return "not run";
  }
  // The cases above return for all eight kinds, so this line answers just for a value outside the
  // enumeration.
  return "not run";
}

}  // namespace corvella::screen
