#pragma once
// A screen run: one block of command lines carried out in the chat's screen mode, answered with a report
// for the model. Dry run and Guide act on nothing (Guide also gives a small picture of each point it
// shows); Drive moves the real mouse and keyboard while the input watcher guards the user's own.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "screen/hands.h"
#include "screen/runner.h"
#include "screen/state.h"
#include "screen/watch.h"
#include "util/result.h"

namespace corvella::screen {

inline constexpr std::size_t most_run_lines = 12;

// A point step of a Guide run as the user's screen showed it: a crop around the point with a ring.
struct GuidePicture {
  std::string label;  // the step's label, or "Here"
  std::string png;
};

struct RunOutput {
  std::string report;
  std::vector<GuidePicture> guide_pictures;  // Guide only, in line order
  std::optional<std::string> outcome;         // the runner's end word, unchanged
};

// What the run asks of its caller: the user's OK for a step (wait_for_ok, blocking; none says no), the
// outcome of each finished line (the bar and the step news), and for Drive the real hands and the
// input reader, which are the X server's when not given.
struct RunHooks {
  AskHook ask;
  ShowHook show;
  std::function<Result<std::unique_ptr<ScreenHands>>()> hands;
  std::function<Result<std::unique_ptr<InputReader>>()> input;
};

// Runs the lines for the pane towards `goal`. Blocks for the whole pass, the waits for the user's OK
// included; runs on the pool for blocking work. Fails, with nothing done, when the pane has no look, the
// block has no command line or more than 12, Drive is not allowed, or the hands or the watcher cannot
// be had.
Result<RunOutput> run_screen_task(std::string_view pane, std::string_view lines, std::string_view goal,
                                  const RunRef& run, const RunHooks& hooks);

// The report for the model: the mode's heading, "line  ->  outcome" for each line, the closing text.
std::string run_report(const RunReport& report, ScreenMode mode);

// One picture for each point step, in line order: a crop of at most 480 x 300 around the point with a
// dot and a ring in yellow; a point whose PNG cannot be made gets none.
std::vector<GuidePicture> guide_pictures(const Picture& picture, const std::vector<ParsedLine>& lines);

}  // namespace corvella::screen
