#pragma once
// Each pane's screen help: whether it is on, its mode, the Drive allowance and the last picture a model
// saw, in one process-wide table behind the pane-state lock; the screen runs in progress and the stop
// of all screen work (Esc twice, the Buzz bar's Stop), which every wait for the user can wait on.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "util/json.h"
#include "util/result.h"

namespace corvella {
class Ready;
}

namespace corvella::screen {

// Unset is the mode of an entry that was never given one; every reader takes it as Dry run.
enum class ScreenMode : std::uint8_t { DryRun = 0, Guide = 1, Drive = 2, Unset = 255 };

// "dry", "guide" or "drive" (Unset is "dry").
std::string_view mode_name(ScreenMode mode);
// The three names exactly as written; anything else is the reader's unknown-variant sentence.
Result<ScreenMode> read_mode(std::string_view name);
// "Dry run", "Guide" or "Drive".
std::string_view mode_label(ScreenMode mode);

// An RGBA picture, rows from the top, four bytes a pixel; or a grey one, one byte a pixel.
struct Picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

// How a picture's points map to the desktop: the picture's size and the monitor rectangle it shows.
struct ScreenView {
  std::uint32_t picture_width = 0, picture_height = 0;
  std::int32_t screen_left = 0, screen_top = 0;
  std::uint32_t screen_width = 0, screen_height = 0;
  bool operator==(const ScreenView&) const = default;
};

// The last picture a model saw for a pane, kept with its view so that the two always belong together.
struct LastLook {
  Picture thumbnail;  // 64 x 36 grey, only for the change test
  Picture picture;    // as the model saw it, after scaling
  ScreenView view;
  bool whole_picture = true;  // false when only a changed part was handed out
};

struct LastScroll {
  std::chrono::steady_clock::time_point at;
  std::int32_t dx = 0, dy = 0;
};

struct PaneScreen {
  bool on = false;
  bool drive_ok = false;
  ScreenMode mode = ScreenMode::Unset;
  std::optional<LastLook> last_look;
  std::optional<LastScroll> last_scroll;
};

// Readers: none makes an entry, and a pane without one reads off, Dry run, no allowance, no look.
bool screen_on(std::string_view pane);
ScreenMode screen_mode(std::string_view pane);
bool drive_on(std::string_view pane);
// Whether screen help is on in at least one chat.
bool any_screen_on();
std::optional<ScreenView> last_picture_geometry(std::string_view pane);

// Switches a pane's screen help, making its entry when needed: off always means Dry run without the
// Drive allowance or the last picture; a mode other than Drive takes the allowance back. Gives the
// pane JSON {"on", "mode", "driveOk"}.
json::object set_pane_screen(std::string_view pane, bool on, ScreenMode mode);
// The pane JSON, making the entry when needed.
json::object pane_screen_json(std::string_view pane);
// The user allowed Drive: kept only while the pane is still in Drive.
void allow_drive(std::string_view pane);
void forget_pane_screen(std::string_view pane);

// Runs `work` on the pane's entry (made when needed) with the pane-state lock held. The lock is held for
// field work only: never across a capture, input, a model call or a wait.
void with_pane_entry(std::string_view pane, const std::function<void(PaneScreen&)>& work);
// The same for a pane that has an entry; nothing happens without one.
void with_existing_entry(std::string_view pane, const std::function<void(PaneScreen&)>& work);

// One screen run, shared by its maker, the step runner and the input watcher.
struct RunState {
  explicit RunState(std::uint64_t pace) : pace(pace) {}
  std::mutex held_lock;
  std::vector<std::string> held_keys;  // under held_lock
  std::atomic<std::int64_t> pointer_x{0}, pointer_y{0};
  std::uint64_t pace = 0;  // nonzero for a run on the real screen
  std::atomic<bool> stopped{false}, touched{false}, halted{false}, acting{false}, asking{false};
  // How many times the runner stopped acting. The input read at a poll holds what happened since the
  // last one (a key tapped in between included), so a poll after the runner acted takes it for the
  // runner's even when it is no longer acting.
  std::atomic<std::uint64_t> acted{0};
  void done_acting() {
    acting = false;
    ++acted;
  }
};
using RunRef = std::shared_ptr<RunState>;

// The drive passes in progress; a pass is listed only while its runner drives.
void add_active_run(const RunRef& run);
void remove_active_run(const RunRef& run);
std::size_t active_run_count();

// Stops all screen work: cuts talk-back, marks every drive pass stopped, takes every pane in Drive
// back to Dry run without its allowance, and raises the stop counter, which wakes every waiter.
void stop_everything();
std::uint64_t stop_counter_now();
// Completes once the stop counter differs from `seen`. A waiter dropped before then leaves nothing.
boost::asio::awaitable<void> wait_for_stop(std::uint64_t seen);
// How many waits for the next stop there are now.
std::size_t stop_waiters();

// Calls `f` once the stop counter differs from `seen` (at once when it already does), for a thread that
// blocks rather than awaits; the call is forgotten when this goes.
class StopListener {
 public:
  StopListener(std::uint64_t seen, std::function<void()> f);
  ~StopListener();
  StopListener(const StopListener&) = delete;
  StopListener& operator=(const StopListener&) = delete;

 private:
  std::shared_ptr<Ready> next_;
  std::uint64_t id_ = 0;
};

// What cuts the talk-back line being spoken, handed down by talk-back once it speaks; none cuts nothing.
void set_talk_cut(std::function<void()> cut);
// What starts the warm-up of Buzz's model without waiting for it, handed down by the set-up; none
// starts nothing. `start_warm_up` calls it.
void set_warm_up(std::function<void()> warm);
void start_warm_up();
// What brings the Buzz bar up to date after a pane's screen help was switched, handed down by the
// set-up; none does nothing. `follow_screen_switch` calls it.
void set_bar_follow(std::function<void(std::string_view pane)> follow);
void follow_screen_switch(std::string_view pane);
// What puts a line on the Buzz bar of a pane and speaks it, handed down by the set-up; none does nothing.
// `say_on_bar` calls it.
void set_bar_say(std::function<void(std::string_view pane, std::string_view text)> say);
void say_on_bar(std::string_view pane, std::string_view text);

}  // namespace corvella::screen
