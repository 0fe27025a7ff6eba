#pragma once
// The Buzz bar's record: which chat the bar serves, what Buzz is doing there (the pill), the numbered step
// bubbles of a screen run and the monitor Buzz works on, in one process-wide record behind one lock. Its
// operations keep it, and send the pages the events "buzzbar" (the bar window), "bubbles" (the bubble
// window) and "buzzbar-screen" (every window).
//
// Lock order: the window lock, then the record's lock, then the screen-state or talk-back locks. The
// operations that take the record's lock themselves never call into the screen state's writers while
// they hold it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio.hpp>

#include "core/commands.h"
#include "screen/outcome.h"
#include "screen/state.h"
#include "util/json.h"

namespace corvella {
struct Application;
}

namespace corvella::buzz {

struct BarPoint {
  std::int32_t x = 0, y = 0;
  bool operator==(const BarPoint&) const = default;
};

// A monitor in physical desktop pixels.
struct ScreenRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// One step of the current screen run in the bar pane: its words (a step without words gets no bubble)
// and where it acts.
struct BarStep {
  std::optional<std::string> text;
  std::optional<BarPoint> point;
  bool operator==(const BarStep&) const = default;
};

// One bubble of the bubble window; x and y from the monitor's top left corner; dot: the step has a
// point of its own, where the page draws a ring.
struct Bubble {
  std::uint64_t id = 0;
  std::int32_t n = 0;
  std::string text;
  std::int32_t x = 0, y = 0;
  bool dot = false;
  bool operator==(const Bubble&) const = default;
};

// {"id", "n", "text", "x", "y", "dot"} each, in this order.
json::array bubbles_json(const std::vector<Bubble>& bubbles);

struct BarRecord {
  std::optional<std::size_t> last_shown;  // the step whose bubble show_next_bubble showed last
  std::vector<std::string> drive_panes;   // screen help on in Guide or Drive, latest switch last
  std::vector<std::string> screen_panes;  // screen help on in any mode, latest switch last
  std::vector<BarStep> steps;
  std::vector<Bubble> bubbles;
  std::optional<std::string> asked_pane;  // the bar pane when the user last sent a task from the bar
  std::optional<std::string> bar_pane;    // the chat the bar serves
  std::optional<std::string> doing;       // the first 80 characters of the step shown last
  std::optional<std::int32_t> drag_start;
  std::unordered_set<std::string> busy_panes;  // chats with a Buzz run going
  std::uint64_t next_step = 0;
  std::uint64_t bubble_ids = 0;  // never reset
  std::uint64_t generation = 0;  // every start and end of a run; never reset
  std::optional<BarPoint> last_point;
  std::optional<ScreenRect> rect;
  std::int32_t bubble_number = 0;
  bool mic = false;
  bool mine = false;
  bool paused = false;
  bool one_by_one = false;
  bool up = false;
  // Chats whose screen run waits for the user's OK.
  std::set<std::string, std::less<>> waiting_ok;
  // Chats whose answer is being written (the question task marks them at its start and end).
  std::set<std::string, std::less<>> answering;
};

BarRecord new_bar_record();

// The record with its lock held, for the operations that expect the caller to hold it.
class HeldBar {
 public:
  HeldBar();
  BarRecord& record;
  // The application handle, or none before the set-up stored it (then no event leaves).
  std::shared_ptr<Application> app() const;

 private:
  std::unique_lock<std::mutex> hold_;
};

// At set-up: from now on events go out through this application, and no screen picture shows Buzz's
// windows.
void set_bar_app(const std::shared_ptr<Application>& app);
// The application the bar works in, or none before the set-up; takes no lock of the record.
std::shared_ptr<Application> bar_app();

// With the lock held.
json::object bar_state(HeldBar& held);
void send_buzzbar(HeldBar& held);  // "buzzbar" with bar_state to the bar window
void show_bubbles(HeldBar& held);  // "bubbles" {list, talk} to the bubble window
void choose_bar_pane(HeldBar& held);
void show_next_bubble(HeldBar& held);

// Each takes the lock itself.
void mark_buzz_run(std::string_view pane, bool started);
// A pane starts or stops waiting for the user's OK: the pill waits with it, and in Drive the bubble of
// the step that asks stays away until the wait is over, so nothing about that step shows before Allow.
void bar_ok_wait(std::string_view pane, bool waiting);
void bar_follow_screen(std::string_view pane);
void refresh_bars();
// Stops all Buzz and screen work and leaves no chat in Guide or Drive; the bar goes with its pane.
void stop_buzz();
void bar_say(std::string_view pane, std::string_view text);
// "buzzbar-screen" {"panes": [{"pane", "settings"}]} to every window; does not touch the record.
void send_bar_screen(const std::vector<std::string>& panes);
// The question task at its start (busy) and end: the pane's answer is being written.
void start_buzzbar_thread(std::string_view pane, bool busy);
std::set<std::string> answering_panes();

// Starts a window pass on a thread of its own (windows.h), once the application is there and its shell
// makes windows; each call is counted.
void start_bar_thread();
std::uint64_t bar_passes_wanted();
// Places the Buzz windows on the record's monitor, under the window lock, on the calling thread.
void reposition_buzz_windows();

// The delayed clearing of the bubbles after a run's end: it empties them only while the generation is
// still `generation`. `clear_bubbles_later` runs it after 6 seconds on the runtime of the bar's run.
void clear_bubbles_later(std::uint64_t generation);
void clear_bubbles_if(std::uint64_t generation);

// The pill's word on an instant command the bar sent: what Dry run would do ("Would scroll down"), or
// why Drive could not do it; none when the answer speaks for itself.
std::optional<std::string> instant_sign(const json::value& answer);
// The bubbles of a screen run in `pane` made from its command lines in the mode it starts in, on the
// monitor that the pane's last picture shows.
void show_screen_bubbles(std::string_view pane, std::string_view lines, screen::ScreenMode mode,
                         const screen::ScreenView& view);

// What a screen run calls once per finished line: the line and its word go into the report, the bar
// moves on to the next step when it shows this run one step at a time, and the step news carry the report
// so far.
using StepNews = std::function<void(const json::value&)>;
std::function<void(std::string_view line, const screen::StepOutcome& outcome)> show_step_outcome(
    std::shared_ptr<std::string> report, std::string pane, StepNews news, std::string step_id);

// Test builds only: an empty record (the generation goes on), without the application handle.
void reset_bar_for_tests();

// buzzbar_state {}: the bar state. buzzbar_stop {}: stop_buzz, then null.
Result<json::value> buzzbar_state(Context& ctx);
Result<json::value> buzzbar_stop(Context& ctx);
// buzzbar_mic {on, mic}: the bar's own listening for the bar pane, switched on or off; null.
boost::asio::awaitable<Result<json::value>> buzzbar_mic(Context& ctx);

}  // namespace corvella::buzz
