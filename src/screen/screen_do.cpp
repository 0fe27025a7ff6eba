/*
 * Takes one block of command lines from call to closed step. A chat in Drive without the allowance
 * first waits on the Drive card, and a refusal ends the call before a step is opened. After that
 * the step is announced, the blocking run goes to the pool with hooks for asking and showing, and
 * the coroutine resumes with its result to settle the bar, store pictures and close the step under
 * the same id. The two other entry points only fill in a ScreenDoCall and await screen_do. The
 * bar's functions sit in one locked process-wide slot.
 */
#include "screen/screen_do.h"

#include <mutex>

#include "core/app_state.h"
#include "screen/bridge.h"
#include "screen/drive_card.h"
#include "tools/pane_tools.h"
#include "tools/pictures.h"
#include "tools/pool.h"
#include "util/asio_frames.h"
#include "util/text.h"

namespace corvella::screen {

namespace {

constexpr const char* tool_stopped = "The screen tool stopped";
constexpr std::size_t goal_chars = 200;
constexpr std::uint64_t drive_pace = 90;

struct BarSlot {
  std::mutex lock;
  ScreenBar bar;
};
BarSlot& bar_slot() {
  static BarSlot slot;
  return slot;
}
// Gives a copy, so the bar's functions are called with the lock released and may take their time
// or call set_screen_bar.
ScreenBar current_bar() {
  std::lock_guard hold(bar_slot().lock);
  return bar_slot().bar;
}

// The step's heading: Drive with goal "open mail" reads "Drive: open mail", and an empty goal in
// Dry run reads "Dry run: screen steps".
std::string step_text(ScreenMode mode, const std::string& goal) {
  return std::string(mode_label(mode)) + ": " + (goal.empty() ? std::string("screen steps") : goal);
}

}  // namespace

json::array keep_guide_pictures(const std::filesystem::path& folder, const std::vector<GuidePicture>& pictures) {
  json::array out;
  for (const auto& p : pictures) {
    auto kept = tools::store_picture_bytes(folder, p.png);
    if (kept) out.emplace_back(json::object{{"name", p.label}, {"path", kept->path}});
  }
  return out;
}

// A call already under way keeps the copy it took, so the new bar counts from the next screen_do.
void set_screen_bar(ScreenBar bar) {
  std::lock_guard hold(bar_slot().lock);
  bar_slot().bar = std::move(bar);
}

boost::asio::awaitable<ScreenDoResult> screen_do(ScreenDoCall call) {
  const ScreenMode start = screen_mode(call.pane);
  if (start == ScreenMode::Drive && !drive_on(call.pane)) {
    auto asking = ask_to_drive(DriveAsk{call.pane, call.goal, call.lines, call.turn, call.call_stop, call.tools, call.input});
    auto refused = co_await std::move(asking);
    // A refusal is a normal result with a report, not an error.
    if (refused) co_return ScreenDone{std::move(refused->report), std::move(refused->outcome)};
  }
  const std::string id = tools::next_step_id(*call.tools);
  const engines::NewsFn& news = call.turn->news;
  engines::send(news, json::object{{"status", start == ScreenMode::Drive ? "Using the screen" : "Planning on the screen"},
                                   {"step", json::object{{"id", id}, {"kind", "screen"}, {"text", step_text(start, call.goal)}}}});
  // The mode is read again because the wait on the card suspends this coroutine, and a stop
  // meanwhile puts the pane back to Dry run, which runs with pace 0.
  auto run = std::make_shared<RunState>(screen_mode(call.pane) == ScreenMode::Drive ? drive_pace : 0);
  // One copy serves the whole call, so `bubbles`, `steps` and `after` belong to the same bar.
  const ScreenBar bar = current_bar();
  // Without a picture there is no view to place bubbles by, and run_screen_task fails for the same
  // reason.
  if (auto view = last_picture_geometry(call.pane); view && bar.bubbles) bar.bubbles(call.pane, call.lines, start, *view);

  RunHooks hooks;
  WaitContext asking{call.pane, call.turn, call.call_stop, call.tools, stop_counter_now()};
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  hooks.ask = [asking](const ParsedLine& line, const std::string& reason) { return wait_for_ok(asking, line.text, reason); };
  if (bar.steps) hooks.show = bar.steps(call.pane, news, id);
  // Left empty, these two make run_screen_task open the real hands and input reader.
  hooks.hands = call.hands;
  hooks.input = call.input;
  // The watch is made before the job is queued and dropped only once its result is in, so it spans
  // the whole run.
  auto watch = std::make_unique<TokenWatcher>(call.turn->stop, call.call_stop, run);
  auto running = tools::on_blocking_pool<Result<RunOutput>>(
      *call.tools,
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      [pane = call.pane, lines = call.lines, goal = call.goal, run, hooks] {
        return run_screen_task(pane, lines, goal, run, hooks);
      },
      fail(std::string(tool_stopped)));
  auto out = co_await std::move(running);
  watch.reset();

  const bool paused =
      run->touched.load() && !run->stopped.load() && !signalled(call.turn->stop) && !signalled(call.call_stop);
  // Comes before the error check, so the bar is cleared after a failed run too.
  if (bar.after) bar.after(call.pane, paused);
  if (!out) {
    // The step was announced above, so a failure has to close it as well. The text is built before
    // the error is moved out.
    engines::send(news, json::object{{"step", json::object{{"id", id}, {"done", true}, {"text", "Screen: " + out.error()}}}});
    co_return fail(std::move(out.error()));
  }
  json::array pics;
  // Storing blocks, so it goes to the pool as well. Only the pictures are moved out here; the
  // report and outcome stay in `out` for the return.
  if (!out->guide_pictures.empty()) {
    auto keeping = tools::on_blocking_pool<json::array>(
        *call.tools,
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
        [folder = call.tools->pictures_folder, pictures = std::move(out->guide_pictures)] {
          return keep_guide_pictures(folder, pictures);
        },
        json::array{});
    pics = co_await std::move(keeping);
  }
  json::object step{{"id", id}, {"done", true}};
  if (!pics.empty()) step["pics"] = std::move(pics);
  engines::send(news, json::object{{"step", std::move(step)}});
  co_return ScreenDone{std::move(out->report), std::move(out->outcome)};
}

boost::asio::awaitable<ScreenDoResult> screen_do_for_buzz(std::shared_ptr<App> app, std::string pane,
                                                          std::string lines, std::string goal) {
  hub::TurnRef turn;
  if (app && app->tools) {
    std::lock_guard hold(app->tools->panes_lock);
    if (auto it = app->tools->panes.find(pane); it != app->tools->panes.end()) turn = it->second;
  }
  // A missing app or tool state also ends here, so `app->tools` can be used below.
  if (!turn) co_return fail("Stopped");
  // Trimming comes before the cut, so blanks around the goal do not use up its 200 characters.
  auto doing = screen_do(ScreenDoCall{std::move(pane), std::move(lines), first_chars_text(trim_white_space(goal), goal_chars),
                                      std::move(turn), std::make_shared<StopHandle>(), app->tools, {}, {}});
  co_return co_await std::move(doing);
}

boost::asio::awaitable<Result<std::string>> screen_do_tool(std::string lines, std::string goal, std::string pane,
                                                           hub::TurnRef turn, StopRef call_stop,
                                                           hub::ToolStateRef tools) {
  // The goal goes on as it came, so the caller keeps it within the limit ScreenDoCall states.
  auto doing = screen_do(ScreenDoCall{std::move(pane), std::move(lines), std::move(goal), std::move(turn),
                                      std::move(call_stop), std::move(tools), {}, {}});
  auto done = co_await std::move(doing);
  if (!done) co_return fail(std::move(done.error()));
  co_return std::move(done->report);
}

}  // namespace corvella::screen
