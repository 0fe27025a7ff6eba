/*
 * Keeps the one record behind the Buzz bar and sends its state to the pages as events. Changes
 * arrive from screen switches (bar_follow_screen), runs (mark_buzz_run), waits for an OK
 * (bar_ok_wait) and the microphone command; each takes the record's lock through HeldBar, changes
 * the record and sends the result. choose_bar_pane decides which chat the bar serves and clears
 * what belonged to the chat before. Work that takes the lock again, or writes the screen state,
 * runs after the lock is released, on copies taken under it.
 */
#include "buzz/buzzbar.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/application.h"
#include "screen/bridge.h"
#include "screen/capture.h"
#include "util/text.h"
#include "voice/talkback.h"
#include "voice/voice_mode.h"

#include "util/asio_frames.h"

namespace corvella::buzz {

namespace {

constexpr std::size_t doing_chars = 80;
constexpr std::int32_t bubble_top = 140;
constexpr std::int32_t x_without_rect = 800;
constexpr auto fade_after = std::chrono::seconds(6);

// Reached only through HeldBar, so that the record is not touched without its lock.
struct Bar {
  std::mutex lock;
  BarRecord record;
};
Bar& bar() {
  static Bar the_bar;
  return the_bar;
}

// Kept apart from the record so that send_bar_screen reads it without the record's lock; held weakly, so
// that the run's end is not held up by the bar.
struct AppSlot {
  std::mutex lock;
  std::weak_ptr<Application> app;
};
AppSlot& app_slot() {
  static AppSlot slot;
  return slot;
}
// The caller gets a shared handle that keeps the application alive while it is used, or null once
// the application is gone.
std::shared_ptr<Application> stored_app() {
  std::lock_guard hold(app_slot().lock);
  return app_slot().app.lock();
}

std::shared_ptr<voice::TalkState> talk_of(const std::shared_ptr<Application>& app) {
  return app ? app->talk_back : nullptr;
}

// The first case that holds wins, so the order is the priority: a paused bar whose chat also waits
// for an OK says "Paused", and a step being done hides "Thinking" and "Listening".
json::object pill(HeldBar& held) {
  const BarRecord& r = held.record;
  auto talk = talk_of(held.app());
  auto make = [](std::string_view state, std::string text) {
    return json::object{{"state", state}, {"text", std::move(text)}};
  };
  if (r.paused) return make("paused", "Paused (you moved the mouse)");
  if (r.bar_pane && r.waiting_ok.contains(*r.bar_pane)) return make("waiting", "Waiting for you");
  if (talk && voice::talk_speaking(*talk)) return make("talking", "Talking");
  if (r.doing) return make("doing", "Doing: " + *r.doing);
  if (r.busy_panes.contains(r.bar_pane.value_or(std::string()))) return make("thinking", "Thinking");
  if (r.mic) return make("listening", "Listening");
  return make("", "");
}

// Turns the bar's own listening off, away from the record's lock.
void bar_mic_off(const std::shared_ptr<Application>& app) {
  if (!app) return;
  // Posted, not called: choose_bar_pane holds the record's lock here, and post never runs the work
  // before it returns. The captured handle keeps the application alive until then.
  boost::asio::post(app->runtime.io(), [app] {
    if (auto mode = app->state<listen::Mode>()) voice::stop_listening(*mode);
    if (auto v = app->state<voice::Voice>()) {
      voice::set_voice_sink(*v, {});
      voice::arm_voice_idle_timer(v, app->runtime.io());
    }
  });
}

void remove_all(std::vector<std::string>& list, std::string_view pane) { std::erase(list, pane); }

}  // namespace

json::array bubbles_json(const std::vector<Bubble>& bubbles) {
  json::array out;
  out.reserve(bubbles.size());
  for (const auto& b : bubbles)
    out.emplace_back(json::object{{"id", b.id}, {"n", b.n}, {"text", b.text}, {"x", b.x}, {"y", b.y}, {"dot", b.dot}});
  return out;
}

BarRecord new_bar_record() { return {}; }

// The reference is bound before the lock is taken, which reads nothing from the record. The mutex
// is not recursive: a second HeldBar on the same thread would block for good, so helpers that run
// under the lock take the HeldBar as a parameter.
HeldBar::HeldBar() : record(bar().record), hold_(bar().lock) {}

std::shared_ptr<Application> HeldBar::app() const { return stored_app(); }

void set_bar_app(const std::shared_ptr<Application>& app) {
  {
    // Held only for the assignment, so the calls into the screen code run without it.
    std::lock_guard hold(app_slot().lock);
    app_slot().app = app;
  }
  screen::set_ok_wait(app ? std::function<void(std::string_view, bool)>(bar_ok_wait) : nullptr);
  // No picture of the screen shows Buzz's own windows.
  std::weak_ptr<Application> weak = app;
  screen::hide_from_pictures({[weak] {
                                std::vector<unsigned long> ids;
                                // Resolved on each call, so the callback does not keep the
                                // application alive; once it is gone, the list of window ids is
                                // empty.
                                if (auto a = weak.lock())
                                  for (auto label : {"buzzbar", "buzzbubble"})
                                    if (auto id = a->shell.native_window(label)) ids.push_back(*id);
                                return ids;
                              },
                              app ? &app->shell.shapes_lock() : nullptr});
}

std::shared_ptr<Application> bar_app() { return stored_app(); }

json::object bar_state(HeldBar& held) {
  const BarRecord& r = held.record;
  json::object out;
  out["shown"] = r.bar_pane.has_value();
  out["up"] = r.up;
  out["pane"] = r.bar_pane ? json::value(*r.bar_pane) : json::value(nullptr);
  // Reading the screen mode under the record's lock follows the lock order; the reverse nesting
  // could deadlock.
  out["mode"] = r.bar_pane ? json::value(screen::mode_label(screen::screen_mode(*r.bar_pane))) : json::value(nullptr);
  out["mic"] = r.mic;
  out["mine"] = r.mine;
  out["pill"] = pill(held);
  out["bubbles"] = bubbles_json(r.bubbles);
  out["rect"] = r.rect ? json::value(json::array{r.rect->x, r.rect->y, r.rect->width, r.rect->height})
                       : json::value(nullptr);
  auto talk = talk_of(held.app());
  out["talk"] = talk ? voice::talk_settings_json(*talk) : json::object{};
  return out;
}

void send_buzzbar(HeldBar& held) {
  auto app = held.app();
  if (!app) return;
  app->shell.emit("buzzbar", bar_state(held), std::string_view("buzzbar"));
}

// The whole list goes out each time, so sending an empty one is how bubbles are taken away.
void show_bubbles(HeldBar& held) {
  auto app = held.app();
  if (!app) return;
  auto talk = talk_of(app);
  json::object payload{{"list", bubbles_json(held.record.bubbles)}, {"talk", talk && voice::talk_on(*talk)}};
  app->shell.emit("bubbles", payload, std::string_view("buzzbubble"));
}

// The latest pane in Guide or Drive wins over the pane asked from the bar: drive_panes {A, B}
// gives B, after B leaves it gives A, and with none left asked_pane is used, which may be empty
// too.
void choose_bar_pane(HeldBar& held) {
  BarRecord& r = held.record;
  std::optional<std::string> wanted;
  if (!r.drive_panes.empty()) {
    wanted = r.drive_panes.back();
  } else {
    wanted = r.asked_pane;
  }
  if (wanted == r.bar_pane) {
    send_buzzbar(held);
    return;
  }
  // True only when the bar appears or disappears; a move from one chat to another leaves the
  // windows and the microphone as they are.
  const bool came_or_went = wanted.has_value() != r.bar_pane.has_value();
  r.bar_pane = std::move(wanted);
  r.doing.reset();
  r.paused = false;
  r.steps.clear();
  r.bubbles.clear();
  show_bubbles(held);
  if (came_or_went) {
    // Only listening that the bar itself began is stopped; the chat's own voice mode goes on.
    if (!r.bar_pane && r.mine) {
      bar_mic_off(held.app());
      r.mic = false;
      r.mine = false;
    }
    // The window lock comes before the record's lock, so window work cannot be done here; the pass
    // runs on a thread of its own.
    if (held.app()) start_bar_thread();
  }
  send_buzzbar(held);
}

// Looks from next_step on for the first step with words: with next_step 1 and words in steps 0 and
// 2 only, it shows step 2. It changes the record alone, so the caller has to send the bubbles and
// the bar state.
void show_next_bubble(HeldBar& held) {
  BarRecord& r = held.record;
  std::optional<std::size_t> found;
  for (std::size_t i = r.next_step; i < r.steps.size(); ++i) {
    if (r.steps[i].text) {
      found = i;
      break;
    }
  }
  // A step already shown is left alone, so repeated calls do not raise its number.
  if (!found || found == r.last_shown) return;
  r.last_shown = found;
  const BarStep& step = r.steps[*found];
  // The last point is kept, so a step without one puts its bubble where the previous step acted.
  if (step.point) r.last_point = step.point;
  Bubble b;
  if (r.last_point) {
    // Desktop pixels become monitor pixels: x 2000 on a monitor that begins at 1920 gives 80. With
    // no point so far, a monitor 1920 wide gives x 960 and y 140.
    b.x = r.last_point->x - (r.rect ? r.rect->x : 0);
    b.y = r.last_point->y - (r.rect ? r.rect->y : 0);
  } else {
    b.x = r.rect ? r.rect->width / 2 : x_without_rect;
    b.y = bubble_top;
  }
  ++r.bubble_number;
  ++r.bubble_ids;
  b.id = r.bubble_ids;
  b.n = r.bubble_number;
  b.text = *step.text;
  b.dot = step.point.has_value();
  r.doing = first_chars_text(*step.text, doing_chars);
  r.bubbles = {std::move(b)};
}

void mark_buzz_run(std::string_view pane, bool started) {
  bool busy = false;
  std::shared_ptr<voice::TalkState> talk;
  {
    HeldBar held;
    BarRecord& r = held.record;
    // Raised at the start and the end of a run in any pane. A fade that began at generation 8
    // therefore finds 9 after the next start and leaves the new run's bubbles alone.
    ++r.generation;
    if (started) {
      r.busy_panes.emplace(pane);
    } else {
      r.busy_panes.erase(std::string(pane));
    }
    if (r.bar_pane == pane) {
      r.doing.reset();
      if (started) {
        r.paused = false;
        r.bubble_number = 0;
        r.steps.clear();
        r.bubbles.clear();
        show_bubbles(held);
      } else {
        // The bubbles stay readable after the run and go when the fade is over.
        clear_bubbles_later(r.generation);
      }
    }
    send_buzzbar(held);
    // Copied out, because the escape watch is set after the lock is released and stop_buzz takes
    // that lock itself. Any busy pane keeps the watch on, not just the bar's.
    busy = !r.busy_panes.empty();
    talk = talk_of(held.app());
  }
  // Esc twice stops Buzz in every phase of a run, also while it waits for its model.
  if (talk) voice::hold_escape_watch(*talk, busy, stop_buzz);
}

void bar_ok_wait(std::string_view pane, bool waiting) {
  HeldBar held;
  BarRecord& r = held.record;
  if (waiting) {
    r.waiting_ok.emplace(pane);
  } else if (auto it = r.waiting_ok.find(pane); it != r.waiting_ok.end()) {
    r.waiting_ok.erase(it);
  }
  // The wait is noted above for other panes too, so the pill is right if the bar later moves to
  // one of them.
  if (r.bar_pane != pane) return;
  bool bubbles_changed = false;
  if (r.one_by_one) {
    // True only while the shown step is not yet done. With next_step 2, step 2 shown as number 3,
    // the number drops to 2; after the wait show_next_bubble finds step 2 again and makes it 3,
    // under a new bubble id.
    if (waiting && r.last_shown && *r.last_shown >= r.next_step) {
      // The step's bubble goes and its number is given back, so that it comes again as the same step.
      r.last_shown.reset();
      --r.bubble_number;
      r.bubbles.clear();
      r.doing.reset();
      bubbles_changed = true;
    } else if (!waiting) {
      const auto before = r.last_shown;
      show_next_bubble(held);
      bubbles_changed = r.last_shown != before;
    }
  }
  send_buzzbar(held);
  if (bubbles_changed) show_bubbles(held);
}

// On the runtime's clock, so that a quit within the fade cancels the wait instead of leaving a thread
// that wakes to a record already gone.
void clear_bubbles_later(std::uint64_t generation) {
  auto app = stored_app();
  if (!app) return;
  // The handler holds the timer, which would otherwise be destroyed, and its wait cancelled, on
  // return. The handler never runs inside async_wait, so a caller may hold the record's lock.
  auto timer = std::make_shared<boost::asio::steady_timer>(app->runtime.io(), fade_after);
  timer->async_wait([timer, generation](const boost::system::error_code& ec) {
    if (!ec) clear_bubbles_if(generation);
  });
}

void clear_bubbles_if(std::uint64_t generation) {
  HeldBar held;
  if (held.record.generation != generation) return;
  held.record.bubbles.clear();
  show_bubbles(held);
}

void bar_follow_screen(std::string_view pane) {
  // Read without making an entry: a closed chat has none left.
  const bool on = screen::screen_on(pane);
  const auto mode = screen::screen_mode(pane);
  const bool drives = on && (mode == screen::ScreenMode::Guide || mode == screen::ScreenMode::Drive);
  bool captions = false;
  {
    HeldBar held;
    BarRecord& r = held.record;
    // Removed and added again, so the pane moves to the end as the latest switch: {A, B} becomes
    // {B, A} when A is switched.
    remove_all(r.drive_panes, pane);
    if (drives) r.drive_panes.emplace_back(pane);
    remove_all(r.screen_panes, pane);
    if (on) r.screen_panes.emplace_back(pane);
    // A chat whose screen help is off cannot keep the bar through an earlier request.
    if (!on && r.asked_pane == pane) r.asked_pane.reset();
    choose_bar_pane(held);
    if (auto talk = talk_of(held.app())) captions = voice::talk_or_captions_on(*talk);
  }
  // The bubble window for the captions follows the switch.
  if (captions) start_bar_thread();
}

void refresh_bars() {
  std::vector<std::string> panes;
  {
    HeldBar held;
    // A copy, because bar_follow_screen takes the lock and reorders drive_panes. Going through it
    // in order restores the order: {A, B} becomes {B, A}, then {A, B} again.
    panes = held.record.drive_panes;
  }
  for (const auto& p : panes) bar_follow_screen(p);
}

void stop_buzz() {
  screen::stop_everything();
  std::vector<std::string> panes;
  std::optional<std::string> asked;
  {
    HeldBar held;
    panes = held.record.drive_panes;
    asked = held.record.asked_pane;
  }
  // Runs without the record's lock, since set_pane_screen writes the screen state.
  for (const auto& p : panes)
    if (screen::screen_mode(p) == screen::ScreenMode::Guide) screen::set_pane_screen(p, true, screen::ScreenMode::DryRun);
  {
    HeldBar held;
    // Cleared before the refresh, so that choose_bar_pane cannot fall back to this pane once the
    // drive panes are gone.
    held.record.asked_pane.reset();
  }
  refresh_bars();
  {
    HeldBar held;
    // With drive_panes empty, refresh_bars does nothing, so a bar that was up only for asked_pane
    // goes here.
    choose_bar_pane(held);
  }
  if (asked) panes.push_back(*asked);
  send_bar_screen(panes);
}

void bar_say(std::string_view pane, std::string_view text) {
  std::shared_ptr<Application> app;
  {
    HeldBar held;
    // The user's own voice mode listens: Buzz does not talk into the microphone.
    if (held.record.mic && !held.record.mine) return;
    app = held.app();
  }
  if (auto talk = talk_of(app)) voice::talk_back(*talk, pane, text, 2);
}

void send_bar_screen(const std::vector<std::string>& panes) {
  auto app = stored_app();
  if (!app) return;
  json::array list;
  for (const auto& p : panes) {
    json::object entry = screen::pane_screen_json(p);
    list.emplace_back(json::object{{"pane", p}, {"settings", json::object{{"on", entry["on"]}, {"mode", entry["mode"]}}}});
  }
  app->shell.emit("buzzbar-screen", json::object{{"panes", std::move(list)}});
}

// Only keeps the set of answering panes; no thread starts here. Ending a pane that is not in the
// set changes nothing.
void start_buzzbar_thread(std::string_view pane, bool busy) {
  HeldBar held;
  auto& set = held.record.answering;
  if (busy) {
    set.emplace(pane);
  } else if (auto it = set.find(pane); it != set.end()) {
    set.erase(it);
  }
  if (held.record.bar_pane == pane) send_buzzbar(held);
}

std::set<std::string> answering_panes() {
  HeldBar held;
  // Copied while the lock is held, into a set with the plain comparator of the return type.
  return {held.record.answering.begin(), held.record.answering.end()};
}

void reset_bar_for_tests() {
  {
    // The generation goes on, so that a fade still waiting from an earlier test finds nothing of its own.
    HeldBar held;
    const auto generation = held.record.generation;
    held.record = new_bar_record();
    held.record.generation = generation;
  }
  // Also takes bar_ok_wait off the screen code, outside the block because the record's lock is not
  // needed for it.
  set_bar_app(nullptr);
}

Result<json::value> buzzbar_state(Context&) {
  HeldBar held;
  return json::value(bar_state(held));
}

Result<json::value> buzzbar_stop(Context&) {
  stop_buzz();
  return json::value(nullptr);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
boost::asio::awaitable<Result<json::value>> buzzbar_mic(Context& ctx) {
  const bool on = ctx.flag("on");
  const std::optional<std::string>& mic = ctx.optional_text("mic");
  std::string pane;
  bool listening = false, mine = false;
  {
    // Each HeldBar in this coroutine ends before the next co_await: a mutex must be unlocked by
    // the thread that locked it, and a coroutine may resume on another.
    HeldBar held;
    if (!held.record.bar_pane) co_return fail("Buzz is not running");
    pane = *held.record.bar_pane;
    listening = held.record.mic;
    mine = held.record.mine;
  }
  // The chat's own voice mode listens: it stops first, so that what is heard goes to the bar.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto call = [&](const std::optional<std::string>& which, bool to) {
    return voice::switch_voice_mode(
        {ctx.app(), ctx.state<listen::Mode>(), ctx.state<voice::Voice>(), ctx.window(), pane, to, which});
  };
  if (listening && !mine && on) {
    auto stopping = call(std::nullopt, false);
    // A failure to stop the chat's listening ends the command before the record is changed.
    if (auto off = co_await std::move(stopping); !off) co_return fail(std::move(off.error()));
  }
  {
    HeldBar held;
    // Set before the switch, so that if the bar goes away while it is under way, choose_bar_pane
    // already treats the listening as the bar's own.
    held.record.mine = on;
    if (on) held.record.paused = false;
  }
  auto switching = call(mic, on);
  Result<> switched = co_await std::move(switching);
  // A failed switch must not leave the bar marked as listening, so both flags are cleared; after a
  // successful switch off only mine is.
  if (!switched || !on) {
    HeldBar held;
    held.record.mine = false;
    if (!switched) held.record.mic = false;
    send_buzzbar(held);
  }
  if (!switched) co_return fail(std::move(switched.error()));
  co_return json::value(nullptr);
}

}  // namespace corvella::buzz
