/*
 * Runs a block of command lines for a pane and words the result. run_screen_task checks that there
 * is a picture and a sensible number of lines, then sends them through the step runner with dry
 * hands, or in Drive through drive_pass with real ones and a watcher thread on the input. Guide
 * also gets cropped pictures of its points. run_report turns the line results and the end word
 * into the text handed back. It blocks its thread throughout, so screen_do calls it on the pool.
 */
#include "screen/task.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "screen/capture.h"
#include "screen/image.h"
#include "screen/mod.h"

namespace corvella::screen {

namespace {

using Kind = StepOutcome::Kind;

constexpr const char* no_look = "Look at the screen first: there is no screen picture in this chat yet.";
constexpr const char* no_lines =
    "No command lines were found. Write one command per line, such as: click 410 220 \"Save\"";
constexpr const char* drive_not_allowed = "Drive is not approved in this chat.";

std::string outcome_text(const StepOutcome& o) {
  switch (o.kind) {
    // A rehearsed line is worded by its gate verdict: one the gate would ask about reads "would
    // ask the user first (reason)", and an allowed one "would run".
    case Kind::would:
      if (o.verdict.kind == GateKind::ask) return "would ask the user first (" + o.verdict.reason + ")";
      if (o.verdict.kind == GateKind::refuse) return "would be refused (" + o.verdict.reason + ")";
      return "would run";
    case Kind::done: return "done";
    case Kind::shown: return "shown to the user";
    case Kind::not_done: return "NOT DONE: the user said no (" + o.text + ")";
    case Kind::refused: return "NOT DONE: refused by Corvella's safety rules (" + o.text + ")";
    case Kind::not_understood: return "NOT UNDERSTOOD: " + o.text;
    case Kind::failed: return "FAILED: " + o.text;
    case Kind::not_run: break;
  }
  return "not run";
}

// Tells the reader what to do next. Ends without a sentence here, such as "failed" or "denied",
// add nothing, and a run with no end word gets a reminder only in Drive.
std::string_view closing_text(const std::optional<std::string>& end, ScreenMode mode) {
  if (!end) return mode == ScreenMode::Drive ? "Look at the screen again before the next step.\n" : "";
  if (*end == "bad") return "Nothing after the line that was not understood ran. Fix it and send the rest again.\n";
  if (*end == "guide")
    return "Guide mode never acts: use point X Y \"label\" and say \"...\" to show the user what to do.\n";
  if (*end == "paused")
    return "The user touched the mouse or keyboard, so Corvella paused. Ask the user before you go on.\n";
  if (*end == "stopped")
    return "The user pressed Esc twice: everything stopped, and this chat is back to Dry run. Do not try again "
           "unless the user asks.\n";
  if (*end == "refused") return "Do not try it another way. Say what was left out.\n";
  return "";
}

// The drive pass proper: the run is listed as active and watched while the runner drives, and every way
// out of it ends the watch and lets go of what the hands hold.
RunReport drive_pass(const RunContext& context, const std::vector<ParsedLine>& lines,
                     std::unique_ptr<ScreenHands> hands, std::unique_ptr<InputReader> reader, const RunHooks& hooks,
                     std::string& failure) {
  const RunRef& run = context.state;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The watcher ends within one poll of the stop and is waited for, so nothing of the pass (its X
  // connection included) outlives it.
  struct Listed {
    RunRef run;
    std::shared_ptr<std::atomic<bool>> stop;
    std::thread watcher;
    // The flag has to be set before the join, or the join would wait on a watcher that was never
    // told to end. `joinable` is false when the thread did not start. The run is unlisted last.
    ~Listed() {
      stop->store(true);
      if (watcher.joinable()) watcher.join();
      remove_active_run(run);
    }
  };
  // From here on stop_everything can reach this run and mark it stopped.
  add_active_run(run);
  // Made before the snapshot and the thread, so an exception from either still unlists the run.
  Listed listed{run, stop, {}};
  // The first look at the input comes before the runner's first move, which must not read as the user's.
  InputSnapshot first = input_snapshot(*reader, {});
  try {
    // The thread takes over the reader and shares `run` and `stop`; `first` is what it compares
    // the input with to begin with.
    listed.watcher = std::thread(watch_input, run, stop, std::move(reader), first);
  } catch (const std::system_error& e) {
    failure = std::string("The mouse and keyboard cannot be watched, so Corvella did not drive: ") + e.what();
    // The empty report means nothing by itself; the caller has to check `failure` first.
    return {};
  }
  // `hands` is a parameter, so it is still alive when Listed joins the watcher on the way out.
  return run_screen_lines(context, lines, *hands, hooks.ask, hooks.show);
}

}  // namespace

std::string run_report(const RunReport& report, ScreenMode mode) {
  std::string out;
  if (mode == ScreenMode::Guide) {
    out = "Guide mode: nothing was done on the screen. Points were shown to the user.\n";
  } else if (mode != ScreenMode::Drive) {
    out =
        "Dry run: nothing was done on the screen. The user sees these lines and what would happen. To really do "
        "them, the user has to switch this chat to Drive.\n";
  }
  // One row per line, for example: click 410 220 "Save"  ->  would run
  for (const auto& r : report.results) out += r.line + "  ->  " + outcome_text(r.outcome) + "\n";
  out += closing_text(report.end, mode);
  return out;
}

std::vector<GuidePicture> guide_pictures(const Picture& picture, const std::vector<ParsedLine>& lines) {
  std::vector<GuidePicture> out;
  // 64-bit, so products stay exact: 40000 x 40000 x 4 is 6,400,000,000, beyond 32 bits.
  const std::int64_t w = picture.width, h = picture.height;
  // The copying below relies on four bytes a pixel. A grey picture or a short buffer fails this
  // test and gives no pictures.
  if (picture.pixels.size() != static_cast<std::size_t>(w * h * 4)) return out;
  for (const auto& line : lines) {
    // Lines that were not understood have no step; they and every step other than a point are
    // passed over.
    const auto* point = line.step ? std::get_if<step::Point>(&*line.step) : nullptr;
    if (!point) continue;
    const std::int64_t cw = std::min<std::int64_t>(w, 480), ch = std::min<std::int64_t>(h, 300);
    const std::int64_t px = point->x, py = point->y;
    // Centres the crop on the point but keeps it inside the picture. At 1280 x 720, point 100,500
    // wants left edge -140 and gets 0, while the top edge is 350, so the point lands at 100,150 in
    // the crop. `w - cw` cannot be negative because `cw` is at most `w`.
    const std::int64_t x0 = std::clamp<std::int64_t>(px - cw / 2, 0, w - cw);
    const std::int64_t y0 = std::clamp<std::int64_t>(py - ch / 2, 0, h - ch);
    Picture crop{static_cast<std::uint32_t>(cw), static_cast<std::uint32_t>(ch), {}};
    crop.pixels.resize(static_cast<std::size_t>(cw * ch * 4));
    for (std::int64_t j = 0; j < ch; ++j) {
      auto from = picture.pixels.begin() + ((y0 + j) * w + x0) * 4;
      std::copy(from, from + cw * 4, crop.pixels.begin() + j * cw * 4);
      for (std::int64_t i = 0; i < cw; ++i) {
        // Measured from the point in picture coordinates, so the mark stays on it when the crop
        // was pushed in from an edge.
        const std::int64_t dx = x0 + i - px, dy = y0 + j - py, d2 = dx * dx + dy * dy;
        // Squared distances avoid a root: up to 9 is a dot of radius 3, and 400 to 625 a ring from
        // radius 20 to 25. Four pixels out gives 16 and is left alone; twenty out gives 400 and is
        // painted.
        if (d2 > 9 && (d2 < 400 || d2 > 625)) continue;
        auto* p = &crop.pixels[static_cast<std::size_t>((j * cw + i) * 4)];
        p[0] = 250, p[1] = 204, p[2] = 21, p[3] = 255;
      }
    }
    auto png = png_of(crop);
    // A crop that cannot be encoded is dropped and the other points still get theirs.
    if (!png) continue;
    out.push_back({point->label.empty() ? std::string("Here") : point->label, std::move(*png)});
  }
  return out;
}

Result<RunOutput> run_screen_task(std::string_view pane, std::string_view lines, std::string_view goal,
                                  const RunRef& run, const RunHooks& hooks) {
  // Read once and used to the end, so the report keeps Drive's wording even when the stop below
  // has put the pane back to Dry run.
  const ScreenMode mode = screen_mode(pane);
  auto view = last_picture_geometry(pane);
  if (!view) return fail(no_look);
  // The lines' coordinates are read against the size of the picture the model saw, which is why a
  // missing picture ends the call first.
  auto parsed = parse_screen_lines(lines, PictureSize{view->picture_width, view->picture_height});
  if (parsed.empty()) return fail(no_lines);
  if (parsed.size() > most_run_lines)
    return fail("That is " + std::to_string(parsed.size()) + " lines. Send at most " + std::to_string(most_run_lines) +
                ", then look again.");

  // Filled by position, so it has to follow the field order of RunContext. `focused_class` stays
  // unset.
  RunContext context{std::string(goal), true,      view->picture_width, view->picture_height,
                     view->screen_left, view->screen_top, view->screen_width, view->screen_height,
                     run,               mode};
  RunOutput output;
  RunReport report;
  if (mode != ScreenMode::Drive) {
    DryHands hands;
    report = run_screen_lines(context, parsed, hands, hooks.ask, hooks.show);
    if (mode == ScreenMode::Guide)
      with_existing_entry(pane, [&](PaneScreen& e) {
        if (e.last_look) output.guide_pictures = guide_pictures(e.last_look->picture, parsed);
      });
  } else {
    // Checked again here, because the allowance can be withdrawn between the user's OK and the
    // start of this job.
    if (!drive_on(pane)) return fail(drive_not_allowed);
    auto hands = hooks.hands ? hooks.hands() : build_real_hands();
    if (!hands) return fail(hands.error());
    auto reader = hooks.input ? hooks.input() : open_input_reader();
    // Without a way to watch the user's input nothing is driven, so this comes before drive_pass.
    if (!reader) return fail(reader.error());
    std::string failure;
    report = drive_pass(context, parsed, std::move(*hands), std::move(*reader), hooks, failure);
    // Here the runner never started, so the picture is not marked stale.
    if (!failure.empty()) return fail(failure);
    // A stop seen by this run is spread to all screen work: other runs are flagged and every pane
    // in Drive, this one included, returns to Dry run, as the closing text says.
    if (report.end == "stopped") stop_everything();
    // Done however the pass ended, since the lines before the end may have changed the screen.
    mark_look_stale(pane);
  }
  output.report = run_report(report, mode);
  output.outcome = report.end;
  return output;
}

}  // namespace corvella::screen
